/*
 * Checks how playback options become settings for a given show. resolve_playback_settings returns
 * either the resolved PlaybackSettings or the first refusal, as an error with an exact message and
 * no cause. start_time_frame is checked on its own for rounding and saturation, then through
 * resolve, where a start time becomes a start frame. parse_play_window, PlayWindow::fmt and
 * PlayWindow::contains are checked separately. The last test changes the process-wide TZ variable
 * and puts the old value back before its assertions.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The non-finite values feed the refusal and saturation tables; NaN needs its own rows because
// every range comparison with it is false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 3000-frame show whose loop starts at frame 250. Its durationS of 120.04 prints as 120.0 in the
// past-the-end message, and frame 3000, one past the last, is the first start frame refused.
dmxshow::ShowMeta show_25fps() {
  dmxshow::ShowMeta show;
  show.name = "demo";
  show.fps = 25;
  show.frameCount = 3000;
  show.durationS = 120.04;
  show.loopStartFrame = 250;
  show.loopEndFrame = 3000;
  return show;
}

// With no options the start frame is the show's loop start, 250, and every other field keeps its
// PlaybackSettings default: speed 1, master 1, no loop count and no window.
TEST(PlaybackSettings, DefaultsStartAtTheLoopStart) {
  const Result<PlaybackSettings> got = resolve_playback_settings(PlaybackArgs{}, show_25fps());
  ASSERT_TRUE(got.has_value()) << got.error().full();
  PlaybackSettings want;
  want.start_frame = 250;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->speed, 1.0);
  EXPECT_EQ(got->master, 1.0f);
  EXPECT_FALSE(got->loops);
  EXPECT_FALSE(got->window);
}

// The edges of each accepted range pass through unchanged: a single loop, the last frame 2999, the
// top speed 16 and master 0. The window has padded parts and wraps past midnight.
TEST(PlaybackSettings, AcceptedValuesAreCopied) {
  PlaybackArgs args;
  args.loops = 1;
  args.start_frame = 2999;
  args.speed = 16.0;
  args.master = 0.0f;
  args.window = " 18:00 - 02:00 ";
  const Result<PlaybackSettings> got = resolve_playback_settings(args, show_25fps());
  ASSERT_TRUE(got.has_value()) << got.error().full();
  EXPECT_EQ(got->loops, 1u);
  EXPECT_EQ(got->start_frame, 2999u);
  EXPECT_EQ(got->speed, 16.0);
  EXPECT_EQ(got->master, 0.0f);
  ASSERT_TRUE(got->window);
  EXPECT_EQ(got->window->start, 18h);
  EXPECT_EQ(got->window->end, 2h);
}

// The rows expect seconds times fps rounded half away from zero: 0.02 s at 25 fps is 0.5 and gives
// frame 1, and 0.1 s is 2.5 and gives 3 where round-half-even would give 2. Any result above
// 4294967295, infinity included, saturates to that value instead of wrapping.
TEST(PlaybackSettings, StartTimeRoundsHalfAwayAndSaturates) {
  struct Case {
    double seconds;
    std::uint16_t fps;
    std::uint32_t frame;
  };
  const Case frames[] = {
      {0.0, 25, 0},
      {0.5, 25, 13},
      {0.02, 25, 1},  // 0.5 of a frame rounds up
      {0.1, 25, 3},   // 2.5 rounds up, not to even
      {1.0, 30, 30},
      {0.49, 1, 0},
      {4294967294.6, 1, 4294967295u},
      {4294967295.0, 1, 4294967295u},
      {1e12, 25, 4294967295u},
      {kInf, 25, 4294967295u},
  };
  // The seconds value is streamed with a failure so that the failing row can be told apart.
  for (const Case& c : frames) EXPECT_EQ(start_time_frame(c.seconds, c.fps), c.frame) << c.seconds;

  // A given start time replaces the loop-start default even when it is 0.0, which resolves to
  // frame 0 and not to 250.
  PlaybackArgs args;
  args.start_time = 0.5;
  EXPECT_EQ(resolve_playback_settings(args, show_25fps())->start_frame, 13u);
  args.start_time = 0.0;
  EXPECT_EQ(resolve_playback_settings(args, show_25fps())->start_frame, 0u);
}

// The mixed rows fix the order of the checks: the start frame before the start time, speed before
// loops, and loops before the window. Checking that each error has no cause makes full() equal the
// message alone.
TEST(PlaybackSettings, EveryRefusalHasItsMessage) {
  struct Case {
    const char* what;
    PlaybackArgs args;
    std::string message;
  };
  // Builds PlaybackArgs from its defaults plus one change, so each row differs from the defaults
  // only in what it names.
  auto with = [](auto change) {
    PlaybackArgs a;
    change(a);
    return a;
  };
  // The expected text for the 3000-frame show, with the duration rounded to one decimal (120.04
  // becomes 120.0).
  auto past_msg = [&](std::uint32_t frame) {
    return "start frame " + std::to_string(frame) +
           " is past the end of the show (3000 frames, 120.0 s)";
  };
  // A start time of 120.0 s gives 120 × 25 = 3000, equal to the frame count, so it is past the
  // end. 1e12 s saturates to 4294967295 before the comparison and is reported as that frame.
  const Case cases[] = {
      {"negative start time", with([](PlaybackArgs& a) { a.start_time = -0.1; }),
       "--start-time must be a non-negative number of seconds"},
      {"NaN start time", with([](PlaybackArgs& a) { a.start_time = kNaN; }),
       "--start-time must be a non-negative number of seconds"},
      {"-inf start time", with([](PlaybackArgs& a) { a.start_time = -kInf; }),
       "--start-time must be a non-negative number of seconds"},
      {"start frame equal to the count", with([](PlaybackArgs& a) { a.start_frame = 3000; }),
       past_msg(3000)},
      {"start frame far past", with([](PlaybackArgs& a) { a.start_frame = 4294967295u; }),
       past_msg(4294967295u)},
      {"start time past the end", with([](PlaybackArgs& a) { a.start_time = 120.0; }),
       past_msg(3000)},
      {"huge start time saturates", with([](PlaybackArgs& a) { a.start_time = 1e12; }),
       past_msg(4294967295u)},
      {"start frame decides over start time", with([](PlaybackArgs& a) {
         // A given start frame takes precedence: 5000 is reported although the start time of -1.0
         // would also be refused.
         a.start_frame = 5000;
         a.start_time = -1.0;
       }),
       past_msg(5000)},
      {"speed 0", with([](PlaybackArgs& a) { a.speed = 0.0; }), "--speed must be between 0 and 16"},
      {"speed 16.5", with([](PlaybackArgs& a) { a.speed = 16.5; }),
       "--speed must be between 0 and 16"},
      {"speed negative", with([](PlaybackArgs& a) { a.speed = -1.0; }),
       "--speed must be between 0 and 16"},
      {"speed NaN", with([](PlaybackArgs& a) { a.speed = kNaN; }),
       "--speed must be between 0 and 16"},
      {"speed inf", with([](PlaybackArgs& a) { a.speed = kInf; }),
       "--speed must be between 0 and 16"},
      {"master above 1", with([](PlaybackArgs& a) { a.master = 1.01f; }),
       "--master must be between 0 and 1"},
      {"master below 0", with([](PlaybackArgs& a) { a.master = -0.01f; }),
       "--master must be between 0 and 1"},
      {"master NaN",
       with([](PlaybackArgs& a) { a.master = std::numeric_limits<float>::quiet_NaN(); }),
       "--master must be between 0 and 1"},
      {"loops 0", with([](PlaybackArgs& a) { a.loops = 0; }),
       "--loops must be at least 1 (omit it to loop forever)"},
      {"first failure only", with([](PlaybackArgs& a) {
         // Both speed and loops are wrong, yet only the speed message comes back, so resolving
         // stops at the first failure.
         a.speed = 0.0;
         a.loops = 0;
       }),
       "--speed must be between 0 and 16"},
      {"bad window after good options", with([](PlaybackArgs& a) { a.window = "1800"; }),
       "play window '1800' must look like HH:MM-HH:MM"},
      {"loops before window", with([](PlaybackArgs& a) {
         // The loop count is checked before the window text is parsed.
         a.loops = 0;
         a.window = "x";
       }),
       "--loops must be at least 1 (omit it to loop forever)"},
  };
  for (const Case& c : cases) {
    const Result<PlaybackSettings> got = resolve_playback_settings(c.args, show_25fps());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().full(), c.message) << c.what;
    EXPECT_EQ(got.error().cause(), nullptr) << c.what;
  }
}

// A start frame equal to the frame count is refused. A duration of 1e21 makes any notation other
// than fixed visible in the message.
TEST(PlaybackSettings, DurationShowsWithOneDecimal) {
  dmxshow::ShowMeta show = show_25fps();
  PlaybackArgs args;
  args.start_frame = 3000;
  // Fixed notation, never significant digits or an exponent.
  show.durationS = 1e21;
  EXPECT_EQ(
      resolve_playback_settings(args, show).error().message(),
      "start frame 3000 is past the end of the show (3000 frames, 1000000000000000000000.0 s)");
}

// Text without a dash is refused as a whole; other text is split at its first dash. Each side may
// be padded with whitespace, non-ASCII spaces included, and one-digit hours pass. The start side
// is checked before the end side, and a side's error quotes it as given, padding and an embedded
// NUL included. Equal start and end times are refused even though both parse.
TEST(PlayWindow, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::pair<TimeOfDay, TimeOfDay>> window;
    std::string error;
  };
  const Case cases[] = {
      {"18:00-02:00", std::pair{18h, 2h}, ""},
      {" 18:00 - 02:00 ", std::pair{18h, 2h}, ""},
      {"\u00A018:05\t-\u300002:30\n", std::pair{18h + 5min, 2h + 30min}, ""},
      {"00:00-23:59", std::pair{0h, 23h + 59min}, ""},
      {"09:00-17:00", std::pair{9h, 17h}, ""},
      {"7:05-8:00", std::pair{7h + 5min, 8h}, ""},  // the date library's leniency
      {"1800", std::nullopt, "play window '1800' must look like HH:MM-HH:MM"},
      {"", std::nullopt, "play window '' must look like HH:MM-HH:MM"},
      {"18:00-18:00", std::nullopt, "play window start and end are the same time"},
      {" 18:00-18:00 ", std::nullopt, "play window start and end are the same time"},
      {"25:00-02:00", std::nullopt, "'25:00' is not a HH:MM time"},
      {"18:00-02:00-03:00", std::nullopt, "'02:00-03:00' is not a HH:MM time"},
      {"18:60-02:00", std::nullopt, "'18:60' is not a HH:MM time"},
      {"18:00 -02:60 ", std::nullopt, "'02:60 ' is not a HH:MM time"},
      {" 1800 -02:00", std::nullopt, "' 1800 ' is not a HH:MM time"},
      {"18:00:00-02:00", std::nullopt, "'18:00:00' is not a HH:MM time"},
      {"18-02", std::nullopt, "'18' is not a HH:MM time"},
      {"-02:00", std::nullopt, "'' is not a HH:MM time"},
      {"18:00-", std::nullopt, "'' is not a HH:MM time"},
      {"25:00-99:00", std::nullopt, "'25:00' is not a HH:MM time"},  // start part first
      {"18:00x-02:00", std::nullopt, "'18:00x' is not a HH:MM time"},
      {std::string("18:00\0-02:00", 12), std::nullopt,
       "'" + std::string("18:00\0", 6) + "' is not a HH:MM time"},
  };
  for (const Case& c : cases) {
    const Result<PlayWindow> got = parse_play_window(c.text);
    if (c.window) {
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error().full();
      EXPECT_EQ(got->start, c.window->first) << c.text;
      EXPECT_EQ(got->end, c.window->second) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << "'" << c.text << "'";
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

// fmt prints zero-padded HH:MM and drops seconds and below without rounding, so 09:07:59.999 shows
// as 09:07.
TEST(PlayWindow, DisplayForm) {
  EXPECT_EQ((PlayWindow{18h, 2h}).fmt(), "18:00-02:00");
  EXPECT_EQ((PlayWindow{0h, 23h + 59min}).fmt(), "00:00-23:59");
  EXPECT_EQ((PlayWindow{18h + 5min, 2h + 30min}).fmt(), "18:05-02:30");
  EXPECT_EQ((PlayWindow{9h + 7min + 59s + 999ms, 17h}).fmt(), "09:07-17:00");  // seconds not shown
}

// contains includes the start and excludes the end. When the end comes before the start the window
// wraps midnight, so 18:00-02:00 holds 23:30 and 00:00 but not 02:00 or 17:59:59, and a nanosecond
// before 02:00 is still inside.
TEST(PlayWindow, InsideTestWrapsPastMidnight) {
  const PlayWindow night{18h, 2h};
  const PlayWindow day{9h, 17h};
  struct Case {
    // A reference is enough here because night and day outlive the table.
    const PlayWindow& window;
    TimeOfDay now;
    bool inside;
  };
  const Case cases[] = {
      {night, 23h + 30min, true},
      {night, 1h + 59min + 59s, true},
      {night, 1h + 59min + 59s + 999999999ns, true},
      {night, 2h, false},
      {night, 17h + 59min + 59s, false},
      {night, 18h, true},
      {night, 0h, true},
      {day, 9h, true},
      {day, 9h - 1ns, false},
      {day, 17h - 1ns, true},
      {day, 17h, false},
      {day, 0h, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.window.contains(c.now), c.inside) << c.window.fmt() << " at " << c.now.count();
}

// local_time_of_day follows TZ as it is at call time. Under UTC it matches the seconds of the day
// taken from time(), and under a zone five hours ahead it reads five hours later. The old TZ is
// saved first and restored, followed by tzset, before any expectation runs, so later tests see the
// original zone.
TEST(PlayWindow, LocalTimeOfDayFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // Seconds since midnight UTC: time() counts from an epoch at midnight UTC, and POSIX time has no
  // leap seconds, so the remainder modulo 86400 is the time of day.
  auto utc_now = [] {
    const std::time_t t = std::time(nullptr);
    return std::chrono::seconds(t % 86400);
  };
  // tzset follows each change of TZ so that the C library reads the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto utc_before = utc_now();
  const TimeOfDay in_utc = local_time_of_day();
  setenv("TZ", "ABC-05", 1);  // five hours east of UTC
  tzset();
  const TimeOfDay shifted = local_time_of_day();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // Measured modulo a day, so a run across midnight UTC does not fail.
  EXPECT_LT((in_utc - utc_before + 24h) % 24h, TimeOfDay(2s));
  EXPECT_LT(in_utc, TimeOfDay(24h));
  const auto diff =
      (shifted - in_utc + 24h) % 24h;  // five hours, give or take the time between the calls
  // The shifted reading is taken after in_utc, so the difference is at least five hours; two
  // seconds cover the gap between the calls.
  EXPECT_GE(diff, 5h);
  EXPECT_LT(diff, 5h + 2s);
}

}  // namespace
}  // namespace vesk
