#pragma once
// The command-line overrides of a show's surfaces (--target, --protocol,
// --priority, --mute, --unmute): parsing them and applying them to live surfaces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dmxshow/records.hpp>

#include "app_error.hpp"
#include "args.hpp"

namespace vesk {

/// The two halves of a SURFACE=VALUE argument.
struct OverrideParts {
  std::string reference;  // trimmed, never empty
  std::string value;      // everything after the first "=", untrimmed
};

/// Splits `arg` at its first "="; `option` ("--target", ...) names the option
/// in the error.
Result<OverrideParts> split_override(std::string_view arg, std::string_view option);

/// The position of the surface that `reference` names: an id (byte for byte)
/// first, else the one name equal without regard to ASCII case.
Result<std::size_t> resolve_surface(const std::vector<dmxshow::LiveSurface>& surfaces,
                                    std::string_view reference);

/// The effect of one --protocol value: the protocol and, when a mode was
/// given, the sACN addressing mode.
struct ProtocolChoice {
  dmxshow::Protocol protocol = dmxshow::Protocol::ArtNet;
  std::optional<dmxshow::SacnAddressingMode> mode;
  bool operator==(const ProtocolChoice&) const = default;
};

/// Reads the value of --protocol: "artnet"/"art-net" or "sacn"/"e1.31", the
/// latter optionally followed by ":multicast" or ":unicast" (ASCII case ignored).
Result<ProtocolChoice> parse_protocol_value(std::string_view value);

/// Reads the value of --priority: an optional "+" and digits, at most 200.
/// `arg` is the whole argument as typed, quoted by the error.
Result<std::uint8_t> parse_priority_value(std::string_view value, std::string_view arg);

/// Applies every command-line override of `args` to `surfaces`, kind by kind
/// (targets, protocols, priorities, mutes, unmutes), each kind in command-line
/// order. Stops at the first error; the surfaces may then be partly changed.
Status apply_cli_overrides(std::vector<dmxshow::LiveSurface>& surfaces, const ShowArgs& args);

}  // namespace vesk
