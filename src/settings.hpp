#pragma once
// Playback options checked against the show, and the daily play window.
#include <chrono>
#include <cstdint>
#include <dmxshow/records.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "args.hpp"

namespace vesk {

/// A time of day: the time since local midnight.
using TimeOfDay = std::chrono::nanoseconds;

/// The daily span in which the show plays; start > end wraps past midnight.
struct PlayWindow {
  TimeOfDay start{};
  TimeOfDay end{};  // exclusive; never equal to start

  /// "HH:MM-HH:MM".
  std::string fmt() const;
  /// Whether `now` (a local time of day) lies inside the window.
  bool contains(TimeOfDay now) const;
  bool operator==(const PlayWindow&) const = default;
};

/// The validated playback options; a plain value.
struct PlaybackSettings {
  std::optional<std::uint64_t> loops;  // absent: loop forever; else >= 1
  double speed = 1.0;                  // 0 < speed <= 16
  std::optional<PlayWindow> window;    // absent: any time of day
  std::uint32_t start_frame = 0;       // below the show's frame count
  float master = 1.0f;                 // 0..1

  bool operator==(const PlaybackSettings&) const = default;
};

/// Checks the playback options against the show and builds the settings; the
/// first failing check gives the error.
Result<PlaybackSettings> resolve_playback_settings(const PlaybackArgs& args,
                                                   const dmxshow::ShowMeta& show);

/// Parses "HH:MM-HH:MM" (each side trimmed) into a window.
Result<PlayWindow> parse_play_window(std::string_view text);

/// The frame at `seconds` into a show of `fps`: rounded half away from zero,
/// saturated to 0..4294967295. `seconds` must not be negative or NaN.
std::uint32_t start_time_frame(double seconds, std::uint16_t fps);

/// The current local time of day (wall clock, local time zone, TZ honoured).
TimeOfDay local_time_of_day();

}  // namespace vesk
