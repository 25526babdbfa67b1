// The engine's frame output, commands, play window and pacing, driven step by
// step with a fake clock, and a few timed runs of the real thread. Packets go
// to a receiver on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <bundle_writer.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>

#include "engine/engine.hpp"
#include "engine/output.hpp"
#include "log.hpp"
#include <log_capture.hpp>
#include <netns.hpp>
#include <udp_receiver.hpp>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace dt = dmxshow::testing;
using vesk::testing::LogCapture;
using vesk::testing::UdpReceiver;

/// A clock that moves only when told to (or when slept on).
class FakeClock final : public EngineClock {
 public:
  MonoTime t{std::chrono::seconds(1000)};
  TimeOfDay tod{std::chrono::hours(12)};
  std::vector<MonoTime> sleeps;

  MonoTime now() override { return t; }
  void sleep_until(MonoTime due) override {
    sleeps.push_back(due);
    if (due > t) t = due;
  }
  TimeOfDay time_of_day() override { return tod; }
};

/// Where a loopback receiver listens, as the engine addresses it.
SocketAddrV4 addr_of(const UdpReceiver& rx) { return SocketAddrV4{*parse_ipv4("127.0.0.1"), rx.port()}; }

bool is_artdmx(const Bytes& p) { return p.size() == ARTDMX_SIZE; }
std::uint8_t seq_of(const Bytes& p) { return is_artdmx(p) ? p[12] : p[111]; }
Bytes data_of(const Bytes& p) {
  std::size_t at = is_artdmx(p) ? artdmx::DATA : e131::DATA;
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
}
Bytes universe_of(const dt::Frame& frame, std::size_t slot) {
  auto first = frame.begin() + static_cast<std::ptrdiff_t>(slot * DMX_CHANNELS);
  return Bytes(first, first + DMX_CHANNELS);
}
bool all_zero(const Bytes& p) {
  for (auto v : data_of(p))
    if (v != 0) return false;
  return true;
}

std::unique_ptr<dmxshow::FrameSource> open_source(const dt::TempDir& tmp, const dt::BundleDescription& desc) {
  auto written = dt::write_bundle(tmp / "show.dmxshow", desc);
  auto bundle = dmxshow::Bundle::open(written.dir);
  if (!bundle) throw std::runtime_error(bundle.error().message());
  auto source = dmxshow::MemoryFrameSource::from_bytes(dt::read_file_bytes(written.frames_path()), *bundle);
  if (!source) throw std::runtime_error(source.error().message());
  return std::make_unique<dmxshow::MemoryFrameSource>(std::move(*source));
}

SurfacePlan usable_surface(std::string id) {
  SurfacePlan s;
  s.id = id;
  s.name = id;
  return s;
}

/// Two surfaces: slot 0 as Art-Net universe 0, slot 1 as sACN universe 0 at priority 255.
OutputPlan two_route_plan(SocketAddrV4 to) {
  OutputPlan plan;
  plan.surfaces = {usable_surface("art"), usable_surface("sacn")};
  plan.routes.push_back(Route{0, 0, Destination::artnet(to), 0});
  plan.routes.push_back(Route{1, 1, Destination::sacn(to, 255), 0});
  return plan;
}


class EngineLoop : public ::testing::Test {
 protected:
  /// Builds the engine over `desc` with a two-route plan to the receiver.
  void build(const dt::BundleDescription& show_desc, PlaybackSettings settings = {}) {
    build_with(show_desc, two_route_plan(addr_of(rx)), settings);
  }
  void build_with(const dt::BundleDescription& show_desc, OutputPlan plan, PlaybackSettings settings) {
    played = show_desc;
    auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
    ASSERT_TRUE(socket.has_value());
    prepared = prepare_engine(open_source(tmp, show_desc), std::move(plan), settings,
                              std::move(*socket), clock);
  }
  Engine& e() { return *prepared->engine; }
  EngineStatus& status() { return *prepared->status; }
  void command(EngineCommand c) { EXPECT_FALSE(apply_command(e(), std::move(c))); }
  /// One turn of the engine loop with no command coming: a frame while
  /// playing, a wait for commands that runs out otherwise.
  void turn() {
    rate_step(e());
    if (!(e().playing && status().state() == EngineState::Playing)) clock->t += COMMAND_WAIT;
    if (e().playing && window_step(e())) frame_step(e());
  }

  dt::TempDir tmp;
  dt::BundleDescription played;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  UdpReceiver rx;
  std::optional<PreparedEngine> prepared;
  LogCapture logs;
};

dt::BundleDescription two_universes(std::uint32_t frames) { return dt::BundleDescription::simple(2, frames); }

TEST_F(EngineLoop, StartSendsTheStartFrameThenAdvancesOnEveryRoute) {
  PlaybackSettings settings;
  settings.start_frame = 2;
  build(two_universes(6), settings);
  command(EngineCommand::start());
  EXPECT_EQ(status().state(), EngineState::Playing);
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO  playback started: 2 routed universes to 2 surfaces"));

  for (std::uint32_t frame : {2u, 3u, 4u}) {
    ASSERT_FALSE(output_tick(e(), true));
    EXPECT_EQ(status().frame.load(), frame);
    auto packets = rx.drain();
    ASSERT_EQ(packets.size(), 2u);
    // Route order; one sequence number for both protocols.
    EXPECT_TRUE(is_artdmx(packets[0]));
    EXPECT_FALSE(is_artdmx(packets[1]));
    EXPECT_EQ(seq_of(packets[0]), frame - 1);
    EXPECT_EQ(seq_of(packets[1]), frame - 1);
    EXPECT_EQ(data_of(packets[0]), universe_of(played.frames[frame], 0));
    EXPECT_EQ(data_of(packets[1]), universe_of(played.frames[frame], 1));
    EXPECT_EQ(packets[0][14], 0);   // Art-Net universe 0 stays 0
    EXPECT_EQ(packets[1][114], 1);  // sACN universe 0 goes out as 1
    EXPECT_EQ(packets[1][108], 200);
  }
  EXPECT_EQ(status().packets_sent.load(), 6u);
  EXPECT_EQ(e().rate_packets, 6u);
  auto sends = status().last_send();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0], clock->t);
  EXPECT_EQ(sends[1], clock->t);
}

TEST_F(EngineLoop, LoopLimitFinishesWithTheTerminatingBlackout) {
  auto desc = two_universes(5);
  desc.loop_start = 1;
  desc.loop_end = 4;
  PlaybackSettings settings;
  settings.start_frame = 0;  // below the loop: the first arrival at the loop start counts
  settings.loops = 2;
  build(desc, settings);
  command(EngineCommand::start());

  std::vector<std::uint32_t> sent;
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) {
    ended = output_tick(e(), true);
    if (!ended) sent.push_back(status().frame.load());
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(status().loops_completed.load(), 2u);
  EXPECT_EQ(status().state(), EngineState::Finished);
  EXPECT_FALSE(e().playing);
  EXPECT_EQ(status().frame.load(), 3u);  // the wrapped frame is neither stored nor sent
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO  completed 2 loops; finishing"));

  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 4u * 2 + 3 + 6);
  std::vector<Bytes> burst(packets.begin() + 8, packets.end());
  int art = 0, sacn = 0, terminated = 0;
  for (const Bytes& p : burst) {
    EXPECT_TRUE(all_zero(p));
    if (is_artdmx(p)) {
      ++art;
    } else {
      ++sacn;
      if (p[112] == 0x40) ++terminated;
      EXPECT_EQ(p[112] == 0x40, sacn >= 4) << "sACN burst " << sacn;
    }
  }
  EXPECT_EQ(art, 3);
  EXPECT_EQ(sacn, 6);
  EXPECT_EQ(terminated, 3);
  EXPECT_EQ(seq_of(burst.front()), 5);  // the bursts go on from the ticks' sequence
  EXPECT_EQ(seq_of(burst.back()), 10);
  EXPECT_EQ(clock->sleeps.size(), 6u);  // 8 ms after every burst

  // Start after Finished plays again from the start frame with the count at 0.
  command(EngineCommand::start());
  EXPECT_EQ(status().loops_completed.load(), 0u);
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(status().frame.load(), 0u);
}

TEST_F(EngineLoop, StartAtTheLoopStartCountsOnlyTheWrap) {
  auto desc = two_universes(4);
  desc.loop_start = 1;
  PlaybackSettings settings;
  settings.start_frame = 1;
  settings.loops = 1;
  build(desc, settings);
  command(EngineCommand::start());
  std::vector<std::uint32_t> sent;
  while (!output_tick(e(), true)) sent.push_back(status().frame.load());
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(status().loops_completed.load(), 1u);
  EXPECT_EQ(status().state(), EngineState::Finished);
}

TEST_F(EngineLoop, FrameOrderAndLoopCountsAtTheEdges) {
  struct Case {
    const char* what;
    std::uint32_t frames, loop_start, loop_end, start_frame;
    std::uint64_t loops;
    std::vector<std::uint32_t> sent;
  };
  const Case cases[] = {
      {"a show of one frame", 1, 0, 1, 0, 3, {0, 0, 0}},
      {"a loop of one frame", 5, 2, 3, 0, 3, {0, 1, 2, 2}},
      {"start at the loop end", 6, 1, 4, 4, 1, {4}},
      {"start after the loop end", 6, 1, 4, 5, 2, {5, 1, 2, 3}},
      {"start past the last frame is clamped", 3, 0, 3, 7, 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto desc = two_universes(c.frames);
    desc.loop_start = c.loop_start;
    desc.loop_end = c.loop_end;
    PlaybackSettings settings;
    settings.start_frame = c.start_frame;
    settings.loops = c.loops;
    build(desc, settings);
    command(EngineCommand::start());
    std::vector<std::uint32_t> sent;
    for (int i = 0; i < 20 && !output_tick(e(), true); ++i) sent.push_back(status().frame.load());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(status().loops_completed.load(), c.loops);
    EXPECT_EQ(status().state(), EngineState::Finished);
    rx.drain();
  }
}

TEST_F(EngineLoop, MasterLevelDimsIntoTheDimBuffers) {
  auto desc = two_universes(2);
  desc.frames[0] = dt::make_frame(2, [](std::uint16_t, std::uint16_t c) -> std::uint8_t {
    return c % 3 == 0 ? 255 : c % 3 == 1 ? 1 : 0;
  });
  PlaybackSettings settings;
  settings.master = 0.5f;
  build(desc, settings);
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);
  for (const Bytes& p : packets) {
    Bytes d = data_of(p);
    EXPECT_EQ(d[0], 128);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[2], 0);
  }
  // The source frame itself is untouched.
  EXPECT_EQ(e().frames->current()[0], 255);

  struct Case {
    float level;
    float stored;
  };
  for (Case c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.25f, 0.25f}}) {
    command(EngineCommand::set_master(c.level));
    EXPECT_EQ(e().settings.master, c.stored);
    EXPECT_EQ(status().master(), c.stored);
  }
  command(EngineCommand::set_master(0.0f));
  ASSERT_FALSE(output_tick(e(), true));
  for (const Bytes& p : rx.drain()) EXPECT_TRUE(all_zero(p));
  command(EngineCommand::set_master(1.0f));
  ASSERT_FALSE(output_tick(e(), true));
  packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(data_of(packets[0]), universe_of(desc.frames[0], 0));  // loop wrapped to frame 0
}

TEST_F(EngineLoop, StopBlacksOutOnlyAfterSomethingWasSent) {
  build(two_universes(4));
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  rx.drain();
  command(EngineCommand::stop());
  EXPECT_EQ(status().state(), EngineState::Stopped);
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 6u);  // 3 bursts x 2 routes, none terminated
  for (const Bytes& p : packets) {
    EXPECT_TRUE(all_zero(p));
    if (!is_artdmx(p)) {
      EXPECT_EQ(p[112], 0);
    }
  }
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO  playback stopped"));

  command(EngineCommand::stop());  // not playing: nothing at all
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_TRUE(apply_command(e(), EngineCommand::quit()));  // nothing sent since the blackout
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_EQ(status().state(), EngineState::Stopped);
}

TEST_F(EngineLoop, StartWhilePlayingIsIgnored) {
  build(two_universes(4));
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  ASSERT_FALSE(output_tick(e(), true));
  auto before = logs.lines().size();
  command(EngineCommand::start());
  EXPECT_EQ(logs.lines().size(), before);
  EXPECT_FALSE(e().restart);
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(status().frame.load(), 2u);
}

TEST_F(EngineLoop, OutsideTheWindowHoldsDarkAndRefreshesZeros) {
  PlaybackSettings settings;
  settings.window = PlayWindow{std::chrono::hours(18), std::chrono::hours(2)};
  build(two_universes(4), settings);
  clock->tod = std::chrono::hours(17) + std::chrono::minutes(59) + std::chrono::seconds(59);
  command(EngineCommand::start());
  EXPECT_FALSE(window_step(e()));
  EXPECT_EQ(status().state(), EngineState::Dark);
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "INFO  playback started: 2 routed universes to 2 surfaces");
  EXPECT_EQ(lines.back(), "INFO  outside play window 18:00-02:00; holding fixtures dark");
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);
  for (const Bytes& p : packets) EXPECT_TRUE(all_zero(p));

  clock->t += 999ms;
  EXPECT_FALSE(window_step(e()));
  EXPECT_TRUE(rx.drain().empty());
  clock->t += 1ms;
  EXPECT_FALSE(window_step(e()));
  packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(seq_of(packets[0]), 2);
  EXPECT_EQ(logs.lines().size(), lines.size());  // the dark line is written once

  // Stop while dark: refreshes do not count as a sending tick, so no blackout.
  command(EngineCommand::stop());
  EXPECT_EQ(status().state(), EngineState::Stopped);
  EXPECT_TRUE(rx.drain().empty());

  // Dark again, then the window opens: the show restarts from the start frame.
  command(EngineCommand::start());
  EXPECT_FALSE(window_step(e()));
  status().loops_completed.store(5);
  e().restart = false;
  clock->tod = std::chrono::hours(18);
  EXPECT_TRUE(window_step(e()));
  EXPECT_EQ(status().state(), EngineState::Playing);
  EXPECT_EQ(status().loops_completed.load(), 0u);
  EXPECT_TRUE(e().restart);
  EXPECT_FALSE(e().pacing.has_value());
  EXPECT_EQ(logs.lines().back(), "INFO  play window 18:00-02:00 opened; starting the show");
}

TEST_F(EngineLoop, WindowClosingAfterFramesWentOutThenStopBlacksOut) {
  PlaybackSettings settings;
  settings.window = PlayWindow{std::chrono::hours(9), std::chrono::hours(17)};
  build(two_universes(4), settings);
  clock->tod = std::chrono::hours(16) + std::chrono::minutes(59);
  command(EngineCommand::start());
  ASSERT_TRUE(window_step(e()));
  frame_step(e());
  ASSERT_EQ(rx.drain().size(), 2u);
  clock->tod = std::chrono::hours(17);  // the end is exclusive
  EXPECT_FALSE(window_step(e()));
  EXPECT_EQ(status().state(), EngineState::Dark);
  EXPECT_FALSE(e().pacing.has_value());
  EXPECT_EQ(rx.drain().size(), 2u);  // the first zero refresh
  EXPECT_EQ(status().frame.load(), 0u);

  command(EngineCommand::stop());
  EXPECT_EQ(status().state(), EngineState::Stopped);
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 6u);  // the frame before the window closed still calls for a blackout
  for (const Bytes& p : packets) EXPECT_TRUE(all_zero(p));
}

TEST_F(EngineLoop, UnreadableFrameStopsPlaybackAndStartTriesAgain) {
  auto desc = two_universes(4);
  desc.keyframe_every = 100;
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& offsets) {
    bytes[offsets[2] + 4] = 2;  // an unknown record kind
  };
  build(desc);
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  ASSERT_FALSE(output_tick(e(), true));
  rx.drain();
  EXPECT_TRUE(output_tick(e(), true));
  EXPECT_EQ(status().state(), EngineState::Stopped);
  EXPECT_FALSE(e().playing);
  ASSERT_TRUE(status().last_error().has_value());
  EXPECT_THAT(*status().last_error(), ::testing::StartsWith("frame decode failed: "));
  EXPECT_THAT(logs.lines(), ::testing::Contains("ERROR " + *status().last_error()));
  EXPECT_EQ(rx.drain().size(), 6u);  // 3-burst blackout

  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(status().frame.load(), 0u);
}

TEST_F(EngineLoop, SequenceMovesOncePerSendingTick) {
  OutputPlan empty;
  build_with(two_universes(4), empty, {});
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(e().sequence, 2);  // no routes, still advanced
  ASSERT_FALSE(output_tick(e(), false));
  EXPECT_EQ(e().sequence, 2);  // a skipped frame does not move it
  EXPECT_FALSE(e().sent_since_blackout);

  command(EngineCommand::set_plan(two_route_plan(addr_of(rx))));
  e().sequence = 255;
  ASSERT_FALSE(output_tick(e(), true));
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(seq_of(packets[0]), 255);
  EXPECT_EQ(e().sequence, 1);
}

TEST_F(EngineLoop, SetPlanRenewsTheSendTimesOnly) {
  build(two_universes(4));
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  auto seq = e().sequence;
  OutputPlan one;
  one.surfaces = {usable_surface("x")};
  one.routes.push_back(Route{1, 0, Destination::artnet(addr_of(rx)), 9});
  rx.drain();
  command(EngineCommand::set_plan(one));
  EXPECT_TRUE(rx.drain().empty());  // dropped routes get no blackout
  auto sends = status().last_send();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].has_value());
  EXPECT_EQ(e().sequence, seq);
  EXPECT_EQ(status().state(), EngineState::Playing);
  ASSERT_FALSE(output_tick(e(), true));
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][14], 9);
}

TEST_F(EngineLoop, SendFailuresAreCountedAndReportedAtMostOncePerFiveSeconds) {
  OutputPlan plan = two_route_plan(addr_of(rx));
  SocketAddrV4 bad = addr_of(rx);
  bad.port = 0;  // the kernel refuses UDP port 0 without sending anything
  plan.routes[0].destination = Destination::artnet(bad);
  build_with(two_universes(8), plan, {});
  command(EngineCommand::start());
  ASSERT_FALSE(output_tick(e(), true));
  // Not an error a fresh socket would cure: no failure record.
  EXPECT_FALSE(status().unreachable_since().has_value());
  EXPECT_EQ(status().send_errors.load(), 1u);
  EXPECT_EQ(status().packets_sent.load(), 1u);
  EXPECT_EQ(rx.drain().size(), 1u);  // the other route still went out
  const std::string text = "send to 127.0.0.1:0 failed: Invalid argument (os error 22)";
  EXPECT_EQ(status().last_error(), text);
  EXPECT_TRUE(e().sent_since_blackout);
  auto errors = [&] {
    int n = 0;
    for (auto& l : logs.lines()) n += l.starts_with("ERROR") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(errors(), 1);

  clock->t += 1s;
  report_engine_error(e(), "second");
  EXPECT_EQ(errors(), 1);
  EXPECT_EQ(status().last_error(), "second");
  clock->t += 3999ms;
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(errors(), 1);
  EXPECT_EQ(status().send_errors.load(), 2u);
  clock->t += 1ms;  // 5 s after the first line
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(errors(), 2);

  plan.routes.pop_back();  // only the failing route left
  command(EngineCommand::set_plan(plan));
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(status().send_errors.load(), 4u);
  EXPECT_FALSE(status().unreachable_since().has_value());
}

TEST_F(EngineLoop, RebindKeepsTheOldSocketOnFailure) {
  build(two_universes(4));
  command(EngineCommand::start());
  int old_fd = e().socket.fd();
  EXPECT_EQ(status().bound_address(), parse_ipv4("127.0.0.1"));
  const MonoTime failing = clock->t - 6s;
  status().set_unreachable_since(failing);
  command(EngineCommand::rebind(parse_ipv4("192.0.2.1")));  // bind only; nothing is sent there
  EXPECT_EQ(e().socket.fd(), old_fd);
  EXPECT_EQ(status().bound_address(), parse_ipv4("127.0.0.1"));
  EXPECT_EQ(status().unreachable_since(), failing);
  ASSERT_TRUE(status().last_error().has_value());
  EXPECT_THAT(*status().last_error(),
              ::testing::StartsWith("cannot bind output socket to 192.0.2.1: "));
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(rx.drain().size(), 2u);

  command(EngineCommand::rebind(parse_ipv4("127.0.0.1")));
  EXPECT_EQ(logs.lines().back(), "INFO  output socket bound to 127.0.0.1");
  command(EngineCommand::rebind(std::nullopt));
  EXPECT_EQ(logs.lines().back(), "INFO  output socket bound to any interface");
  EXPECT_EQ(status().bound_address(), parse_ipv4("0.0.0.0"));
  EXPECT_FALSE(status().unreachable_since().has_value());
  ASSERT_FALSE(output_tick(e(), true));
  EXPECT_EQ(rx.drain().size(), 2u);
}

TEST(RouteFailures, EachRouteKeepsItsOwnRecordAndTheEarliestIsPublished) {
  for (int err : {ENETUNREACH, EADDRNOTAVAIL, ENODEV}) EXPECT_TRUE(RouteFailures::counts(err)) << err;
  for (int err : {EAGAIN, EINVAL, EPERM, EMSGSIZE, ECONNREFUSED}) EXPECT_FALSE(RouteFailures::counts(err)) << err;

  constexpr int OK = 0;
  struct Step {
    std::size_t route;
    int err;  // OK for a send that went through
    int at_s;
    std::optional<int> earliest_s;  // after the step
    bool changed;
    bool lost;
  };
  // Three routes: 0 and 2 unicast, 1 multicast, say.
  const Step steps[] = {
      {1, OK, 0, std::nullopt, false, false},  // a success on a clean record changes nothing
      {1, ENETUNREACH, 1, 1, true, false},
      {0, EADDRNOTAVAIL, 2, 1, true, false},
      {1, ENETUNREACH, 3, 1, false, false},  // only the first failure starts a route's record
      {1, ENODEV, 4, 1, true, true},         // but its latest error says whether its interface is gone
      {0, OK, 4, 1, true, true},             // another route's success leaves route 1 failing
      {2, ENETUNREACH, 5, 1, true, true},
      {1, OK, 6, 5, true, false},  // the earliest ends: the next one takes over
      {2, ENODEV, 7, 5, true, true},
      {2, ENETUNREACH, 8, 5, true, false},
      {2, OK, 9, std::nullopt, true, false},
      {7, ENODEV, 9, std::nullopt, false, false},  // a route outside the plan is ignored
      {7, OK, 9, std::nullopt, false, false},
  };
  RouteFailures failures;
  failures.reset(3);
  EXPECT_TRUE(failures.take_change());  // a new plan publishes a clean record
  const MonoTime t0{std::chrono::seconds(100)};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "route " << step.route << " at " << step.at_s << " s");
    if (step.err == OK) {
      failures.succeeded(step.route);
    } else {
      failures.failed(step.route, t0 + std::chrono::seconds(step.at_s), step.err);
    }
    EXPECT_EQ(failures.take_change(), step.changed);
    EXPECT_FALSE(failures.take_change());
    EXPECT_EQ(failures.earliest(), step.earliest_s ? std::optional(t0 + std::chrono::seconds(*step.earliest_s))
                                                   : std::nullopt);
    EXPECT_EQ(failures.any(), step.earliest_s.has_value());
    EXPECT_EQ(failures.interface_lost(), step.lost);
  }

  // Every route recovering in one pass: the earliest is found again once, when asked.
  failures.reset(4);
  for (std::size_t r = 0; r < 4; ++r) failures.failed(r, t0 + std::chrono::seconds(r), ENODEV);
  for (std::size_t r = 0; r < 3; ++r) failures.succeeded(r);
  EXPECT_EQ(failures.earliest(), t0 + std::chrono::seconds(3));
  EXPECT_TRUE(failures.interface_lost());

  failures.failed(2, t0, ENODEV);
  failures.clear();
  EXPECT_TRUE(failures.take_change());
  EXPECT_FALSE(failures.any());
  EXPECT_FALSE(failures.interface_lost());
  EXPECT_FALSE(failures.earliest().has_value());
  failures.failed(3, t0, ENETUNREACH);  // still sized for four routes
  EXPECT_EQ(failures.earliest(), t0);
}

TEST_F(EngineLoop, ARouteFailingForWantOfARouteIsNotClearedByTheOthers) {
  // The engine's socket is made in a namespace of its own that holds only
  // loopback: 10.9.0.1 has no route there until the test gives it one, and
  // nothing can leave the machine.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const std::string why = vesk::testing::in_private_network("ip link set lo up", [&] {
    OutputPlan plan = two_route_plan(SocketAddrV4{*parse_ipv4("127.0.0.1"), 9});
    plan.routes[0].destination = Destination::artnet(SocketAddrV4{*parse_ipv4("10.9.0.1"), 6454});
    auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
    ASSERT_TRUE(socket.has_value());
    prepared = prepare_engine(open_source(tmp, two_universes(50)), std::move(plan), {}, std::move(*socket), clock);
    command(EngineCommand::start());
    const MonoTime first = clock->t;
    ASSERT_FALSE(output_tick(e(), true));
    EXPECT_EQ(status().unreachable_since(), first);
    EXPECT_EQ(status().last_error(), "send to 10.9.0.1:6454 failed: Network is unreachable (os error 101)");
    EXPECT_FALSE(status().interface_lost());  // a missing route is no lost interface
    for (int i = 0; i < 3; ++i) {  // the other route's sends go through all along
      clock->t += 2s;
      ASSERT_FALSE(output_tick(e(), true));
    }
    EXPECT_EQ(status().unreachable_since(), first);
    EXPECT_EQ(status().packets_sent.load(), 4u);

    ASSERT_EQ(std::system("ip addr add 10.9.0.1/32 dev lo"), 0);
    ASSERT_FALSE(output_tick(e(), true));  // its own success ends its record
    EXPECT_FALSE(status().unreachable_since().has_value());

    ASSERT_EQ(std::system("ip addr del 10.9.0.1/32 dev lo"), 0);
    clock->t += 1s;
    ASSERT_FALSE(output_tick(e(), true));
    EXPECT_EQ(status().unreachable_since(), clock->t);
    command(EngineCommand::rebind(parse_ipv4("127.0.0.1")));  // a fresh socket: a clean record
    EXPECT_FALSE(status().unreachable_since().has_value());
    clock->t += 1s;
    ASSERT_FALSE(output_tick(e(), true));
    EXPECT_EQ(status().unreachable_since(), clock->t);
    command(EngineCommand::set_plan(two_route_plan(SocketAddrV4{*parse_ipv4("127.0.0.1"), 9})));
    EXPECT_FALSE(status().unreachable_since().has_value());
    ASSERT_FALSE(output_tick(e(), true));
    EXPECT_FALSE(status().unreachable_since().has_value());
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(FrameClock, PeriodsSkipsAndRates) {
  EXPECT_EQ(frame_period(1.0, 25), 40ms);
  EXPECT_EQ(frame_period(0.5, 25), 80ms);
  EXPECT_EQ(frame_period(0.001, 25), 4s);
  EXPECT_EQ(frame_period(1.0, 0), 1s);
  EXPECT_EQ(frame_period(3.0, 1), std::chrono::nanoseconds(333333333));

  Pacing p{3, MonoTime(10s), 40ms};
  EXPECT_EQ(due_time(p), MonoTime(10s + 120ms));

  EXPECT_EQ(skip_count(130ms, 40ms), 3u);
  EXPECT_EQ(skip_count(80ms, 40ms), 2u);
  EXPECT_EQ(skip_count(39ms, 40ms), 0u);

  EXPECT_EQ(packet_rate(100, 1s), 100u);
  EXPECT_EQ(packet_rate(3, 2s), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(packet_rate(5, 2s), 3u);
  EXPECT_EQ(packet_rate(0, 3s), 0u);
  EXPECT_EQ(packet_rate(UINT64_MAX, 1s), UINT32_MAX);
}

TEST_F(EngineLoop, PacingSleepsToAbsoluteDueTimes) {
  auto desc = two_universes(50);
  desc.fps = 25;
  build(desc);
  command(EngineCommand::start());
  MonoTime epoch = clock->t;
  frame_step(e());  // the first frame goes out at once
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(status().frame.load(), 0u);
  clock->t += 7ms;  // time spent elsewhere does not shift the schedule
  frame_step(e());
  ASSERT_EQ(clock->sleeps.size(), 1u);
  EXPECT_EQ(clock->sleeps[0], epoch + 40ms);
  frame_step(e());
  EXPECT_EQ(clock->sleeps.back(), epoch + 80ms);
  EXPECT_EQ(e().pacing->frames, 3u);
  EXPECT_EQ(status().frame.load(), 2u);
}

TEST_F(EngineLoop, SkipAheadAfterAStallLongerThanTwoPeriods) {
  auto desc = two_universes(50);
  desc.fps = 25;
  build(desc);
  command(EngineCommand::start());
  MonoTime epoch = clock->t;
  frame_step(e());  // frame 0, due at the epoch
  rx.drain();
  // Frame 1 was due at epoch + 40 ms; a lag of exactly two periods skips nothing.
  clock->t = epoch + 40ms + 80ms;
  frame_step(e());
  EXPECT_EQ(status().frames_skipped.load(), 0u);
  EXPECT_EQ(status().frame.load(), 1u);
  EXPECT_EQ(rx.drain().size(), 2u);
  EXPECT_TRUE(clock->sleeps.empty());

  // Frame 2 was due at epoch + 80 ms: 130 ms late gives n = 3, two frames skipped.
  clock->t = epoch + 80ms + 130ms;
  frame_step(e());
  EXPECT_EQ(status().frames_skipped.load(), 2u);
  EXPECT_EQ(status().frame.load(), 4u);
  EXPECT_EQ(e().pacing->frames, 5u);
  auto packets = rx.drain();
  ASSERT_EQ(packets.size(), 2u);  // only the frame that is sent
  EXPECT_EQ(data_of(packets[0]), universe_of(desc.frames[4], 0));
  EXPECT_EQ(seq_of(packets[0]), 3);  // skipped frames do not move the sequence
  EXPECT_EQ(logs.lines().back(), "WARN  playback fell 130 ms behind; skipped 2 frames");
  // Back on schedule: frame 5 (due at 200 ms) goes out at once, frame 6 waits for 240 ms.
  frame_step(e());
  EXPECT_TRUE(clock->sleeps.empty());
  frame_step(e());
  ASSERT_EQ(clock->sleeps.size(), 1u);
  EXPECT_EQ(clock->sleeps.back(), epoch + 240ms);
}

TEST_F(EngineLoop, PacketRateFollowsWhatGoesOut) {
  // Ten frames a second on two routes: frames at 0, 100, ..., 1000 ms make 22
  // packets in the first whole second. Then the show stops sending, for each
  // reason in turn, and two seconds later the rate shows what still goes out.
  struct Case {
    const char* what;
    std::uint32_t frames;
    std::optional<std::uint64_t> loops;
    bool unreadable_frame_11;
    bool stop, window_closes;
    std::uint32_t rate_after;
  };
  const Case cases[] = {
      {"stopped", 100, std::nullopt, false, true, false, 0},
      {"finished at the loop limit", 11, 1, false, false, false, 0},
      {"a frame that cannot be read", 100, std::nullopt, true, false, false, 0},
      {"dark: the zero refreshes, once a second per route", 100, std::nullopt, false, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto desc = two_universes(c.frames);
    desc.fps = 10;
    desc.keyframe_every = 100;
    if (c.unreadable_frame_11) {
      desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& offsets) {
        bytes[offsets[11] + 4] = 2;  // an unknown record kind
      };
    }
    PlaybackSettings settings;
    settings.loops = c.loops;
    settings.window = PlayWindow{std::chrono::hours(9), std::chrono::hours(17)};
    clock->tod = std::chrono::hours(12);  // inside the window, until the dark case closes it
    build(desc, settings);
    command(EngineCommand::start());
    const MonoTime epoch = clock->t;
    while (clock->t < epoch + 1s) turn();
    turn();
    EXPECT_EQ(status().packets_per_second.load(), 22u);

    if (c.stop) command(EngineCommand::stop());
    if (c.window_closes) clock->tod = std::chrono::hours(17);
    while (clock->t < epoch + 3s) turn();
    turn();
    EXPECT_NE(status().state(), EngineState::Playing);
    EXPECT_EQ(status().packets_per_second.load(), c.rate_after);
    rx.drain();
  }
}

/// A fake clock under which commands arrive while the engine sleeps: each
/// scripted command is sent during the sleep that passes its time. It notes
/// when every packet went out and every sleep it was asked for.
class ScriptedClock final : public EngineClock {
 public:
  struct Arrival {
    std::chrono::milliseconds at;  // after the start
    EngineCommand command;
  };
  explicit ScriptedClock(UdpReceiver& receiver) : rx(receiver) {}

  MonoTime now() override { return t; }
  void sleep_until(MonoTime due) override {
    note_packets();
    sleeps.emplace_back(t, due);
    while (!script.empty() && start + script.front().at <= due) {
      ASSERT_TRUE(commands->send(std::move(script.front().command)));
      script.pop_front();
    }
    if (due > t) t = due;
  }
  TimeOfDay time_of_day() override { return std::chrono::hours(12); }
  void note_packets() {
    for (Bytes& p : rx.drain()) packets.emplace_back(t, std::move(p));
  }

  const MonoTime start{std::chrono::seconds(1000)};
  MonoTime t = start;
  std::deque<Arrival> script;
  std::optional<CommandSender> commands;
  UdpReceiver& rx;
  std::vector<std::pair<MonoTime, Bytes>> packets;
  std::vector<std::pair<MonoTime, MonoTime>> sleeps;  // (asleep at, due)
};

TEST_F(EngineLoop, CommandsDuringASlowFrameAreActedOnWithinASlice) {
  // At speed 0.01 a 25 fps frame lasts 4 s. Frame 0 goes out at 0 ms; a
  // command arrives at 1230 ms, in the sleep that ends at 1250 ms.
  auto desc = two_universes(10);
  desc.fps = 25;
  OutputPlan sacn_only = two_route_plan(addr_of(rx));
  sacn_only.routes.erase(sacn_only.routes.begin());
  const std::vector<std::string> frame_1 = {"4000 art frame 1", "4000 sacn frame 1"};
  const std::vector<std::string> blackout_at_4500 = {
      "4500 art zeros",  "4500 sacn zeros", "4508 art zeros", "4508 sacn zeros", "4516 art zeros",
      "4516 sacn zeros", "4524 sacn end",   "4532 sacn end",  "4540 sacn end"};
  struct Case {
    const char* what;
    std::vector<ScriptedClock::Arrival> script;
    std::vector<std::string> after_frame_0;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"Quit blacks out at once",
                   {{1230ms, EngineCommand::quit()}},
                   {"1250 art zeros", "1250 sacn zeros", "1258 art zeros", "1258 sacn zeros",
                    "1266 art zeros", "1266 sacn zeros", "1274 sacn end", "1282 sacn end",
                    "1290 sacn end"}});
  cases.push_back({"Stop blacks out at once",
                   {{1230ms, EngineCommand::stop()}, {1230ms, EngineCommand::quit()}},
                   {"1250 art zeros", "1250 sacn zeros", "1258 art zeros", "1258 sacn zeros",
                    "1266 art zeros", "1266 sacn zeros"}});
  cases.push_back({"SetMaster applies to the frame due next, on time",
                   {{1230ms, EngineCommand::set_master(0.0f)}, {4500ms, EngineCommand::quit()}},
                   concat({"4000 art zeros", "4000 sacn zeros"}, blackout_at_4500)});
  cases.push_back({"SetPlan applies to the frame due next, on time",
                   {{1230ms, EngineCommand::set_plan(sacn_only)}, {4500ms, EngineCommand::quit()}},
                   {"4000 sacn frame 1", "4500 sacn zeros", "4508 sacn zeros", "4516 sacn zeros",
                    "4524 sacn end", "4532 sacn end", "4540 sacn end"}});
  cases.push_back({"Start while playing changes nothing",
                   {{1230ms, EngineCommand::start()}, {4500ms, EngineCommand::quit()}},
                   concat(frame_1, blackout_at_4500)});
  cases.push_back({"Rebind keeps the schedule",
                   {{1230ms, EngineCommand::rebind(parse_ipv4("127.0.0.1"))}, {4500ms, EngineCommand::quit()}},
                   concat(frame_1, blackout_at_4500)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scripted = std::make_shared<ScriptedClock>(rx);
    auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
    ASSERT_TRUE(socket.has_value());
    PlaybackSettings settings;
    settings.speed = 0.01;
    PreparedEngine run = prepare_engine(open_source(tmp, desc), two_route_plan(addr_of(rx)), settings,
                                        std::move(*socket), scripted);
    scripted->commands = run.commands;
    scripted->script.assign(std::make_move_iterator(c.script.begin()), std::make_move_iterator(c.script.end()));
    ASSERT_FALSE(apply_command(*run.engine, EngineCommand::start()));
    run_engine(std::move(run.engine));  // ends with the scripted Quit
    scripted->note_packets();

    std::vector<std::string> seen;
    for (const auto& [when, p] : scripted->packets) {
      bool art = is_artdmx(p);
      std::string what = all_zero(p) ? (!art && p[112] == 0x40 ? "end" : "zeros") : "?";
      for (std::uint32_t f = 0; f < desc.frames.size() && what == "?"; ++f) {
        if (data_of(p) == universe_of(desc.frames[f], art ? 0 : 1)) what = "frame " + std::to_string(f);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - scripted->start).count();
      seen.push_back(std::to_string(ms) + (art ? " art " : " sacn ") + what);
    }
    EXPECT_EQ(seen, concat({"0 art frame 0", "0 sacn frame 0"}, c.after_frame_0));
    // Never asleep for longer than a slice without a look at the queue.
    for (const auto& [asleep, due] : scripted->sleeps) EXPECT_LE(due - asleep, LONGEST_SLEEP);
    EXPECT_TRUE(scripted->script.empty());
  }
}

// ---- the real thread ----

class EngineThreadTest : public ::testing::Test {
 protected:
  EngineHandle start(const dt::BundleDescription& desc, PlaybackSettings settings = {}) {
    auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
    if (!socket) throw std::runtime_error("socket");
    return start_engine(open_source(tmp, desc), two_route_plan(addr_of(rx)), settings,
                        std::move(*socket));
  }
  dt::TempDir tmp;
  UdpReceiver rx;
};

TEST_F(EngineThreadTest, PlaysAtTheFrameRateAndBlacksOutWhenDropped) {
  auto desc = two_universes(400);
  desc.fps = 50;
  auto t0 = std::chrono::steady_clock::now();
  {
    EngineHandle handle = start(desc);
    EXPECT_EQ(handle.status->state(), EngineState::Stopped);
    // The thread carries its name.
    bool named = false;
    for (int i = 0; i < 50 && !named; ++i) {
      for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "dmx-playback";
      }
      if (!named) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(named);
    ASSERT_TRUE(handle.commands.send(EngineCommand::start()));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(handle.status->state(), EngineState::Playing);
    EXPECT_FALSE(handle.is_finished());
  }  // dropping the handle quits and joins
  auto elapsed = std::chrono::steady_clock::now() - t0;
  auto packets = rx.drain();
  ASSERT_GE(packets.size(), 9u);
  // The blackout went out before the destructor returned: 3 Art-Net, 6 sACN, last 3 terminated.
  std::vector<Bytes> tail(packets.end() - 9, packets.end());
  int terminated = 0;
  for (auto& p : tail) {
    EXPECT_TRUE(all_zero(p));
    if (!is_artdmx(p) && p[112] == 0x40) ++terminated;
  }
  EXPECT_EQ(terminated, 3);
  // Frames from 0 on, in order (a stall on a busy machine may skip some), on a
  // schedule of 50 per second. Channel 0 of slot 0 holds the frame number here.
  std::size_t frames = (packets.size() - 9) / 2;
  ASSERT_GE(frames, 1u);
  EXPECT_EQ(data_of(packets[0]), universe_of(desc.frames[0], 0));
  for (std::size_t i = 1; i < frames; ++i) {
    std::uint8_t f = data_of(packets[2 * i])[0];
    ASSERT_GT(f, data_of(packets[2 * (i - 1)])[0]) << i;
    ASSERT_EQ(data_of(packets[2 * i]), universe_of(desc.frames[f], 0)) << i;
  }
  // Sent and skipped frames together keep to the schedule, never ahead of it.
  double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t played = std::size_t{data_of(packets[2 * (frames - 1)])[0]} + 1;
  EXPECT_GE(played, 10u);
  EXPECT_LE(static_cast<double>(played), seconds * 50 + 3);
}

TEST_F(EngineThreadTest, EndsWhenEverySenderIsGone) {
  auto socket = open_output_socket(parse_ipv4("127.0.0.1"));
  ASSERT_TRUE(socket.has_value());
  auto prepared = prepare_engine(open_source(tmp, two_universes(4)), two_route_plan(addr_of(rx)), {},
                                 std::move(*socket));
  std::atomic<bool> done{false};
  std::thread thread([&] {
    run_engine(std::move(prepared.engine));
    done = true;
  });
  { auto gone = std::move(prepared.commands); }
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  thread.join();
}

TEST_F(EngineThreadTest, CommandsAfterTheEndAreDiscarded) {
  EngineHandle handle = start(two_universes(4));
  ASSERT_TRUE(handle.commands.send(EngineCommand::quit()));
  for (int i = 0; i < 500 && !handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handle.is_finished());
  EXPECT_FALSE(handle.commands.send(EngineCommand::set_plan(OutputPlan{})));
  handle.thread->join();
  handle.thread.reset();
  EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace vesk
