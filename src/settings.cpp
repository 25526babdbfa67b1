/*
 * Checks playback options against a show's metadata to build PlaybackSettings, and parses and
 * tests the daily play window. resolve_playback_settings first picks the start frame: an explicit
 * frame, else a start time converted by start_time_frame, else the show's loop start. It then
 * checks speed, master, loops and window in that order and returns the first failure.
 * parse_play_window splits the text at its first dash and reads each side with parse_hh_mm.
 * local_time_of_day reads the wall clock on the same nanoseconds-since-midnight scale that
 * PlayWindow::contains compares against.
 */
#include "settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <string>

#include "text.hpp"

namespace vesk {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

/// Reads one "HH:MM" part (already trimmed) with the "%H:%M" pattern.
std::optional<TimeOfDay> parse_hh_mm(std::string_view text) {
  // strptime wants a C string; a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%H:%M", &tm);
  // strptime stops early without failing ("18:60" reads as 18:06 with "0" left):
  // the whole text must be used.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The range check rejects any hour or minute that strptime left outside 0-23 and 0-59.
  if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59) return std::nullopt;
  return hours(tm.tm_hour) + minutes(tm.tm_min);
}

}  // namespace

std::string PlayWindow::fmt() const {
  auto hh_mm = [](TimeOfDay t) {
    const auto secs = std::chrono::duration_cast<seconds>(t).count();
    // Seconds are dropped: 13:45:30 is 49530 s, giving 49530 / 3600 = 13 and (49530 / 60) % 60 =
    // 45, so "13:45".
    return fmt::format("{:02}:{:02}", secs / 3600, (secs / 60) % 60);
  };
  return hh_mm(start) + "-" + hh_mm(end);
}

bool PlayWindow::contains(TimeOfDay now) const {
  // Start is inclusive and end exclusive: 08:00-18:00 holds 08:00 but not 18:00, while 22:00-06:00
  // holds 23:00 and 05:59 but not 12:00.
  if (start < end) return start <= now && now < end;
  return now >= start || now < end;  // wraps past midnight
}

Result<PlayWindow> parse_play_window(std::string_view text) {
  // Only the first dash splits, so in "08:00-18:00-x" the end side is "18:00-x", which fails as a
  // time.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos)
    return std::unexpected(
        AppError(fmt::format("play window '{}' must look like HH:MM-HH:MM", text)));
  const std::string_view start_text = text.substr(0, dash);
  const std::string_view end_text = text.substr(dash + 1);
  const std::optional<TimeOfDay> start = parse_hh_mm(trim(start_text));
  // The error quotes the side as typed, before trimming.
  if (!start) return std::unexpected(AppError(fmt::format("'{}' is not a HH:MM time", start_text)));
  const std::optional<TimeOfDay> end = parse_hh_mm(trim(end_text));
  if (!end) return std::unexpected(AppError(fmt::format("'{}' is not a HH:MM time", end_text)));
  // With equal ends, contains would fall to its wrapping branch and hold at every time of day.
  if (*start == *end)
    return std::unexpected(AppError("play window start and end are the same time"));
  return PlayWindow{*start, *end};
}

std::uint32_t start_time_frame(double seconds_in, std::uint16_t fps) {
  // 2.5 s at 30 fps gives 75, and 0.02 s at 25 fps gives 0.5, which rounds up to frame 1.
  const double frame = std::round(seconds_in * static_cast<double>(fps));  // halves away from zero
  if (std::isnan(frame) || frame <= 0) return 0;
  // 4294967295 is the largest uint32, so this bound also catches infinity and keeps the cast below
  // in range.
  if (frame >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(frame);
}

Result<PlaybackSettings> resolve_playback_settings(const PlaybackArgs& args,
                                                   const dmxshow::ShowMeta& show) {
  PlaybackSettings settings;

  // When both are given, an explicit start frame takes precedence over a start time.
  if (args.start_frame) {
    settings.start_frame = *args.start_frame;
  } else if (args.start_time) {
    const double t = *args.start_time;
    // NaN is tested on its own because NaN < 0 is false.
    if (std::isnan(t) || t < 0)
      return std::unexpected(AppError("--start-time must be a non-negative number of seconds"));
    settings.start_frame = start_time_frame(t, show.fps);
  } else {
    settings.start_frame = show.loopStartFrame;
  }

  // The start frame is checked whichever way it was chosen, the loop start included, so a show of
  // 0 frames always fails here.
  if (settings.start_frame >= show.frameCount)
    return std::unexpected(
        AppError(fmt::format("start frame {} is past the end of the show ({} frames, {:.1f} s)",
                             settings.start_frame, show.frameCount, show.durationS)));

  // The range is negated so that NaN fails too, since every comparison with NaN is false.
  if (!(args.speed > 0 && args.speed <= 16))
    return std::unexpected(AppError("--speed must be between 0 and 16"));
  if (!(args.master >= 0 && args.master <= 1))
    return std::unexpected(AppError("--master must be between 0 and 1"));
  if (args.loops && *args.loops == 0)
    return std::unexpected(AppError("--loops must be at least 1 (omit it to loop forever)"));

  if (args.window) {
    Result<PlayWindow> window = parse_play_window(*args.window);
    if (!window) return std::unexpected(std::move(window.error()));
    settings.window = *window;
  }

  settings.loops = args.loops;
  settings.speed = args.speed;
  settings.master = args.master;
  return settings;
}

TimeOfDay local_time_of_day() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec) +
         nanoseconds(now.tv_nsec);
}

}  // namespace vesk
