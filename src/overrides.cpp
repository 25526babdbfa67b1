/*
 * Parses the SURFACE=VALUE command-line overrides and writes them into the live surfaces.
 * apply_cli_overrides drives the work: for each option kind it splits the argument with
 * split_override, finds the surface with resolve_surface (joined in locate), then parses the value
 * with parse_protocol_value or parse_priority_value before changing that one surface. Mutes and
 * unmutes give a bare reference, so they skip the split. Each failure comes back as an AppError,
 * and the first one ends the pass.
 */
#include "overrides.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace vesk {

using dmxshow::LiveSurface;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;

Result<OverrideParts> split_override(std::string_view arg, std::string_view option) {
  // Only the first '=' splits, so 'a=b=c' gives reference 'a' and value 'b=c'; a missing '=' or a
  // reference that trims to nothing falls through to the same error.
  const auto eq = arg.find('=');
  if (eq != std::string_view::npos) {
    std::string_view reference = trim(arg.substr(0, eq));
    if (!reference.empty()) {
      return OverrideParts{std::string(reference), std::string(arg.substr(eq + 1))};
    }
  }
  return std::unexpected(AppError(fmt::format("{} {}: expected SURFACE=VALUE", option, arg)));
}

Result<std::size_t> resolve_surface(const std::vector<LiveSurface>& surfaces,
                                    std::string_view reference) {
  // The reference is trimmed before comparing, and an exact id wins even when another surface's
  // name also matches.
  const std::string_view ref = trim(reference);
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    if (surfaces[i].id == ref) return i;
  }
  std::vector<std::size_t> by_name;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    // eq_ignore_ascii_case also requires the same length in bytes.
    if (eq_ignore_ascii_case(surfaces[i].name, ref)) by_name.push_back(i);
  }
  // Two surfaces whose names match fail as ambiguous instead of one being taken.
  if (by_name.size() == 1) return by_name.front();
  if (by_name.size() > 1) {
    return std::unexpected(
        AppError(fmt::format("surface name '{}' is ambiguous; use its id (see `inspect`)", ref)));
  }
  std::string names;
  for (const LiveSurface& s : surfaces) {
    if (!names.empty()) names += ", ";
    names += s.name;
  }
  return std::unexpected(
      AppError(fmt::format("no surface '{}' in this show (surfaces: {})", ref, names)));
}

Result<ProtocolChoice> parse_protocol_value(std::string_view value) {
  const std::string_view whole = trim(value);
  const auto colon = whole.find(':');
  // Everything before the first colon, trimmed and lowercased, names the protocol; e.g. ' SACN :
  // Unicast ' gives 'sacn' and mode 'unicast'.
  const std::string protocol_part =
      to_ascii_lower(trim(colon == std::string_view::npos ? whole : whole.substr(0, colon)));

  ProtocolChoice choice;
  if (protocol_part == "sacn" || protocol_part == "e1.31") {
    choice.protocol = Protocol::Sacn;
  } else if (protocol_part == "artnet" || protocol_part == "art-net") {
    choice.protocol = Protocol::ArtNet;
  } else {
    return std::unexpected(AppError(
        fmt::format("unknown protocol '{}' (expected artnet or sacn)", protocol_part)));
  }
  // No colon leaves mode empty, so applying the choice keeps the surface's current sACN
  // addressing.
  if (colon == std::string_view::npos) return choice;

  // Any colon after artnet fails, even one with nothing after it.
  if (choice.protocol == Protocol::ArtNet) {
    return std::unexpected(
        AppError(fmt::format("'{}': only sacn takes an addressing mode", whole)));
  }
  const std::string mode_part = to_ascii_lower(trim(whole.substr(colon + 1)));
  if (mode_part == "multicast") {
    choice.mode = SacnAddressingMode::Multicast;
  } else if (mode_part == "unicast") {
    choice.mode = SacnAddressingMode::Unicast;
  } else {
    return std::unexpected(AppError(fmt::format(
        "unknown sACN addressing '{}' (expected multicast or unicast)", mode_part)));
  }
  return choice;
}

Result<std::uint8_t> parse_priority_value(std::string_view value, std::string_view arg) {
  std::string_view digits = trim(value);
  // Only one '+' is dropped; '+' alone leaves no digits and fails, and '-5' fails at the '-'.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  unsigned number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Leading zeros are allowed, so the digit count is unbounded: stop growing
    // once past the limit instead of overflowing.
    number = number * 10 + static_cast<unsigned>(c - '0');
    // E.g. '0000201' stays small until its last digit, where 201 fails; '200' passes.
    if (number > 200) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return std::unexpected(AppError(fmt::format("--priority {}: priority must be 0..200", arg)));
  }
  return static_cast<std::uint8_t>(number);
}

namespace {

/// Splits a SURFACE=VALUE argument and finds its surface.
Result<std::pair<std::size_t, std::string>> locate(const std::vector<LiveSurface>& surfaces,
                                                   std::string_view arg,
                                                   std::string_view option) {
  // Errors from either step pass through unchanged, so the message already names the option or the
  // unknown surface.
  auto parts = split_override(arg, option);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto index = resolve_surface(surfaces, parts->reference);
  if (!index) return std::unexpected(std::move(index.error()));
  return std::pair{*index, std::move(parts->value)};
}

}  // namespace

Status apply_cli_overrides(std::vector<LiveSurface>& surfaces, const ShowArgs& args) {
  for (const std::string& arg : args.targets) {
    auto found = locate(surfaces, arg, "--target");
    if (!found) return std::unexpected(std::move(found.error()));
    // The target is stored trimmed but not checked as an address here; plan_surface reports a bad
    // one as 'invalid IP'.
    surfaces[found->first].targetIp = std::string(trim(found->second));
  }
  // Kinds are applied in sequence, so one surface can take a target and a protocol in one run, and
  // a later argument of the same kind for the same surface overwrites an earlier one.
  for (const std::string& arg : args.protocols) {
    auto found = locate(surfaces, arg, "--protocol");
    if (!found) return std::unexpected(std::move(found.error()));
    auto choice = parse_protocol_value(found->second);
    if (!choice) return std::unexpected(std::move(choice.error()));
    LiveSurface& surface = surfaces[found->first];
    surface.protocol = choice->protocol;
    if (choice->mode) surface.sacnAddressingMode = *choice->mode;
  }
  for (const std::string& arg : args.priorities) {
    auto found = locate(surfaces, arg, "--priority");
    if (!found) return std::unexpected(std::move(found.error()));
    auto priority = parse_priority_value(found->second, arg);
    if (!priority) return std::unexpected(std::move(priority.error()));
    surfaces[found->first].sacnPriority = *priority;
  }
  for (const std::string& reference : args.mutes) {
    auto index = resolve_surface(surfaces, reference);
    if (!index) return std::unexpected(std::move(index.error()));
    surfaces[*index].enabled = false;
  }
  // Unmutes run after mutes, so a surface named in both ends up enabled.
  for (const std::string& reference : args.unmutes) {
    auto index = resolve_surface(surfaces, reference);
    if (!index) return std::unexpected(std::move(index.error()));
    surfaces[*index].enabled = true;
  }
  return {};
}

}  // namespace vesk
