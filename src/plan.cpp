/*
 * Turns live surfaces into an OutputPlan. plan_surface copies each surface's fields, then either
 * records a problem (muted, no target, bad IP) or builds a Destination; build_output_plan keeps
 * those destinations parallel to the plan's surfaces and walks the universe table, making one
 * Route per slot whose surface exists and has a destination. sACN multicast surfaces carry the
 * unspecified address until each route fills in its universe's group.
 */
#include "plan.hpp"

#include <dmxshow/surface_index.hpp>
#include <fmt/format.h>

namespace vesk {

namespace {

using dmxshow::LiveSurface;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;

/// The surface's plan and, when it is usable, its destination.
struct Planned {
  SurfacePlan plan;
  std::optional<Destination> destination;
};

Planned plan_surface(const LiveSurface& s) {
  Planned out;
  SurfacePlan& p = out.plan;
  p.id = s.id;
  p.name = s.name;
  p.targetIp = s.targetIp;
  p.universes = s.universes;
  p.protocol = s.protocol;
  p.sacnAddressingMode = s.sacnAddressingMode;
  p.enabled = s.enabled;
  p.sacnPriority = s.sacnPriority;

  // Muting is checked first, so a muted surface is never checked for a target; its display text is
  // a placeholder dash.
  if (!s.enabled) {
    p.problem = "muted";
    p.destination = "\u2014";
    return out;
  }
  // Multicast sACN needs no target, so an empty or invalid targetIp is ignored for it.
  if (s.protocol == Protocol::Sacn && s.sacnAddressingMode == SacnAddressingMode::Multicast) {
    // The group is chosen per universe when the routes are made.
    out.destination = Destination::sacn(SocketAddrV4{Ipv4{}, SACN_PORT}, s.sacnPriority);
    p.destination = "239.255.u.u multicast";
    return out;
  }
  const std::string_view target = trim(s.targetIp);
  // The display text stays empty and no Destination is made, so this surface gets no routes.
  if (target.empty()) {
    p.problem = "no target IP";
    return out;
  }
  const std::optional<Ipv4> ip = parse_ipv4(target);
  if (!ip) {
    p.problem = fmt::format("invalid IP '{}'", target);
    p.destination = std::string(target);
    return out;
  }
  if (s.protocol == Protocol::ArtNet)
    out.destination = Destination::artnet(SocketAddrV4{*ip, ARTNET_PORT});
  else
    out.destination = Destination::sacn(SocketAddrV4{*ip, SACN_PORT}, s.sacnPriority);
  p.destination = out.destination->addr().to_string();
  return out;
}

}  // namespace

Ipv4 sacn_multicast_group(std::uint16_t universe) {
  // Universe 0 maps to the same group as 1; e.g. universe 258 (0x0102) gives 239.255.1.2.
  const std::uint16_t n = universe == 0 ? 1 : universe;
  return Ipv4{{239, 255, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)}};
}

OutputPlan build_output_plan(const std::vector<dmxshow::UniverseSlot>& universes,
                             const std::vector<dmxshow::LiveSurface>& surfaces) {
  OutputPlan plan;
  std::vector<std::optional<Destination>> destinations;
  plan.surfaces.reserve(surfaces.size());
  destinations.reserve(surfaces.size());
  for (const LiveSurface& s : surfaces) {
    Planned planned = plan_surface(s);
    plan.surfaces.push_back(std::move(planned.plan));
    destinations.push_back(planned.destination);
  }

  // One lookup per slot, not a scan of the surfaces: a large table stays quick.
  const dmxshow::SurfaceIndex by_id(surfaces);
  for (const dmxshow::UniverseSlot& slot : universes) {
    const std::optional<std::size_t> at = by_id.find(slot.surfaceId);
    // Slots whose surface id is unknown, or whose surface has a problem, are skipped, so routes
    // can be fewer than slots.
    if (!at || !destinations[*at]) continue;
    const std::size_t found = *at;
    // A copy, so filling in the group for one universe leaves the surface's destination
    // unspecified for its next slot.
    Destination dest = *destinations[found];
    // Only the address decides: an unspecified sACN address means multicast.
    if (auto* sacn = std::get_if<Destination::Sacn>(&dest.value);
        sacn && sacn->addr.ip.is_unspecified())
      sacn->addr = SocketAddrV4{sacn_multicast_group(slot.universe), SACN_PORT};
    plan.routes.push_back(Route{slot.index, found, dest, slot.universe});
  }
  return plan;
}

}  // namespace vesk
