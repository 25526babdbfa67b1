#pragma once
// The engine's one seam to time: the monotonic clock, absolute sleeps and the
// local time of day. Tests put a fake behind it so pacing and the play window
// can be checked without sleeping.
#include <memory>

#include "engine/status.hpp"
#include "settings.hpp"

namespace vesk {

/// Time as the engine sees it.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  /// Now on the monotonic clock.
  virtual MonoTime now() = 0;
  /// Sleeps until `due` on the monotonic clock (at once when it has passed).
  virtual void sleep_until(MonoTime due) = 0;
  /// The local time of day (wall clock, local time zone).
  virtual TimeOfDay time_of_day() = 0;
};

/// The real clock: CLOCK_MONOTONIC, clock_nanosleep with TIMER_ABSTIME, local time.
std::shared_ptr<EngineClock> system_clock();

/// Sleeps until `due` on CLOCK_MONOTONIC, resuming after signals.
void sleep_until_monotonic(MonoTime due);

}  // namespace vesk
