#pragma once
// The output plan: where every surface sends and which universes go out.
#include <cstddef>
#include <cstdint>
#include <dmxshow/records.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "text.hpp"

namespace vesk {

inline constexpr std::uint16_t ARTNET_PORT = 6454;
inline constexpr std::uint16_t SACN_PORT = 5568;

/// Where one surface or one route sends: Art-Net to an address, or sACN to an
/// address with the surface's priority. In a surface's sACN destination the
/// address 0.0.0.0 stands for "each universe to its own multicast group".
struct Destination {
  struct ArtNet {
    SocketAddrV4 addr;
    bool operator==(const ArtNet&) const = default;
  };
  struct Sacn {
    SocketAddrV4 addr;
    std::uint8_t priority = 0;  // unclamped; the packet clamps it
    bool operator==(const Sacn&) const = default;
  };

  std::variant<ArtNet, Sacn> value;

  static Destination artnet(SocketAddrV4 addr) { return {ArtNet{addr}}; }
  static Destination sacn(SocketAddrV4 addr, std::uint8_t priority) {
    return {Sacn{addr, priority}};
  }
  bool is_sacn() const { return std::holds_alternative<Sacn>(value); }
  /// The socket address, whichever the protocol.
  const SocketAddrV4& addr() const {
    return is_sacn() ? std::get<Sacn>(value).addr : std::get<ArtNet>(value).addr;
  }
  /// The sACN priority; absent for Art-Net.
  std::optional<std::uint8_t> sacn_priority() const {
    if (const auto* s = std::get_if<Sacn>(&value)) return s->priority;
    return std::nullopt;
  }
  bool operator==(const Destination&) const = default;
};

/// What one live surface sends to (as display text), or why it is skipped.
struct SurfacePlan {
  std::string id;
  std::string name;
  std::string targetIp;  // as the surface holds it, untrimmed
  std::vector<std::uint16_t> universes;
  std::string destination;             // display text
  std::optional<std::string> problem;  // "muted", "no target IP", "invalid IP '...'"
  dmxshow::Protocol protocol = dmxshow::Protocol::ArtNet;
  dmxshow::SacnAddressingMode sacnAddressingMode = dmxshow::SacnAddressingMode::Multicast;
  bool enabled = true;
  std::uint8_t sacnPriority = 100;

  bool operator==(const SurfacePlan&) const = default;
};

/// One universe to send every frame.
struct Route {
  std::size_t slot = 0;     // buffer position in a decoded frame
  std::size_t surface = 0;  // index into the plan's surfaces (and the live surfaces)
  Destination destination;
  std::uint16_t universe = 0;  // number on the wire

  bool operator==(const Route&) const = default;
};

/// Routes in universe-table order and one surface plan per live surface.
/// Owns copies of everything, so it outlives edits of the live surfaces.
struct OutputPlan {
  std::vector<Route> routes;
  std::vector<SurfacePlan> surfaces;

  bool operator==(const OutputPlan&) const = default;
};

/// The sACN multicast group of a universe: 239.255.hi.lo (universe 0 as 1).
Ipv4 sacn_multicast_group(std::uint16_t universe);

/// Plans the surfaces and routes the universe table through them. Pure; cannot fail.
OutputPlan build_output_plan(const std::vector<dmxshow::UniverseSlot>& universes,
                             const std::vector<dmxshow::LiveSurface>& surfaces);

}  // namespace vesk
