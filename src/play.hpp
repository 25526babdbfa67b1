#pragma once
// The headless `play` command.
#include <chrono>
#include <optional>

#include "app_error.hpp"
#include "args.hpp"
#include "engine/status.hpp"

namespace vesk {

/// Loads the show, starts the engine and the shutdown signal thread, plays
/// until a signal or the loop limit, then shuts the engine down cleanly.
Status run_play(const ShowArgs& show_args, const PlaybackArgs& playback_args);

/// The status-line interval as a duration; absent (no status lines) for 0, a
/// negative value, NaN, or a value too large for the monotonic clock.
std::optional<std::chrono::nanoseconds> status_interval(double seconds);

/// The status line: "{state} frame {}/{} loop {} | {} pkt/s, {} packets, {}
/// dropped frames, {} send errors".
std::string status_line(const EngineStatus& status, std::uint32_t frame_count);

}  // namespace vesk
