#include "engine/clock.hpp"

#include <cerrno>
#include <ctime>

namespace vesk {
namespace {

class SystemClock final : public EngineClock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(MonoTime due) override { sleep_until_monotonic(due); }
  TimeOfDay time_of_day() override { return local_time_of_day(); }
};

}  // namespace

void sleep_until_monotonic(MonoTime due) {
  // steady_clock reads CLOCK_MONOTONIC, so its epoch is the one clock_nanosleep uses.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  if (ns < 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // An absolute deadline: an interrupted sleep simply resumes towards the same time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::shared_ptr<EngineClock> system_clock() {
  static const std::shared_ptr<EngineClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vesk
