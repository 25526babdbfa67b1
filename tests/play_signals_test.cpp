// The headless loop's status interval and status line, and the shutdown
// signal: every signal delivered becomes one Quit, and the handler goes in
// once per process.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "engine/engine.hpp"
#include "play.hpp"
#include "signals.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// status_interval accepts only positive finite seconds: 1e-12 still maps to 1ns rather than zero,
// while 1e300 gives nullopt like zero, negatives, NaN and infinity.
TEST(StatusInterval, PositiveFiniteSecondsOnly) {
  struct Case {
    double seconds;
    std::optional<std::chrono::nanoseconds> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {300, 300s},
      {0.05, 50ms},
      {1e-12, 1ns},  // still a line on every pass
      {0, std::nullopt},
      {-1, std::nullopt},
      {std::nan(""), std::nullopt},
      {inf, std::nullopt},
      {1e300, std::nullopt},  // would overflow the deadline
  };
  for (const Case& c : cases) EXPECT_EQ(status_interval(c.seconds), c.want) << c.seconds;
}

TEST(StatusLine, ReadsEveryCounter) {
  EngineStatus status(1, 1.0f);
  status.set_state(EngineState::Dark);
  status.frame = 17;
  status.loops_completed = 2;
  status.packets_per_second = 200;
  status.packets_sent = 123456;
  status.frames_skipped = 3;
  status.send_errors = 4;
  // The second argument is the frame total, shown as the 1190 after "frame 17/"; the Dark state is
  // spelled "DARK (outside window)".
  EXPECT_EQ(status_line(status, 1190),
            "DARK (outside window) frame 17/1190 loop 2 | 200 pkt/s, 123456 packets, "
            "3 dropped frames, 4 send errors");
}

// Compares the comm name of each thread of this process under /proc/self/task; an unreadable comm
// reads as an empty string and never matches.
bool thread_named(const std::string& name) {
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) return true;
  }
  return false;
}

// The handler can go in only once per process, so no other test here can install it.
TEST(ShutdownSignal, EachSignalSendsOneQuitAndTheHandlerGoesInOnce) {
  auto [tx, rx] = make_queue<EngineCommand>();
  ASSERT_TRUE(install_shutdown_handler(tx).has_value());

  // raise delivers each signal synchronously; SIGTERM twice must still give two separate Quits, so
  // repeats are not merged.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) ASSERT_EQ(::raise(sig), 0);
  for (int i = 0; i < 4; ++i) {
    EngineCommand got;
    ASSERT_EQ(rx.receive_for(5s, got), RecvStatus::Received) << i;
    EXPECT_TRUE(std::holds_alternative<EngineCommand::Quit>(got.value));
  }
  EngineCommand extra;
  // A silent 200ms wait shows the four signals produced exactly four Quits.
  EXPECT_EQ(rx.receive_for(200ms, extra), RecvStatus::TimedOut);
  EXPECT_TRUE(thread_named("ctrl-c"));

  // A second installation is refused and the first stays in force.
  Status again = install_shutdown_handler(tx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(context_shutdown_handler(std::move(again.error())).full(),
            "cannot install the shutdown handler: a shutdown handler is already installed in this process");
  // One more SIGTERM after the refused install gives exactly one Quit, so the first handler still
  // runs and none was added.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EngineCommand got;
  EXPECT_EQ(rx.receive_for(5s, got), RecvStatus::Received);
  EXPECT_EQ(rx.receive_for(200ms, extra), RecvStatus::TimedOut);
}

}  // namespace
}  // namespace vesk
