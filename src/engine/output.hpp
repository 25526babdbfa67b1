#pragma once
// Putting one frame on the wire, the blackout bursts, and the one path by
// which the engine reports its errors. Engine thread only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/record.hpp"

namespace vesk {

/// Blackout bursts are this far apart (and the last is followed by the same pause).
inline constexpr std::chrono::milliseconds BURST_GAP{8};
/// At most one engine ERROR line per this long.
inline constexpr std::chrono::seconds ERROR_LOG_GAP{5};

/// Makes the next frame current (the start frame after a restart) and, with
/// `send`, sends it on every route. True when the tick ended playback (a frame
/// that cannot be read, or the loop limit).
bool output_tick(Engine& engine, bool send);

/// Builds and sends one packet; true when the system took it. Art-Net has no
/// stream termination, so a terminated Art-Net packet is not sent at all.
/// `route` is the route's index in the plan, for its failure record.
bool send_universe(Engine& engine, const Destination& destination, std::uint16_t universe,
                   std::uint8_t sequence, DmxData data, bool terminated, std::size_t surface,
                   std::size_t route);

/// Hands the routes' failure record to the status when it changed: once per
/// pass over the routes, not per send.
void publish_route_failures(Engine& engine);

/// Blackout: 3 bursts of zeros, or 6 with `terminate` (the last 3 sACN
/// stream-terminated); only when something went out since the last blackout.
void send_stop_bursts(Engine& engine, bool terminate);

/// Logs an ERROR line at most once per 5 s and always keeps `message` as the
/// status's last error.
void report_engine_error(Engine& engine, std::string message);

}  // namespace vesk
