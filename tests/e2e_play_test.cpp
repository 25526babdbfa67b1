// `play` end to end: the real binary plays bundles from the test writer to
// receivers on loopback. Every test has its own 127.0.5.N address so the tests
// can run side by side; the send-failure and address-change tests run in
// network namespaces of their own, where nothing can leave the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <bundle_writer.hpp>
#include <netns.hpp>
#include <process.hpp>
#include <udp_receiver.hpp>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace dt = dmxshow::testing;
using vesk::testing::ChildProcess;
using vesk::testing::in_private_network;
using vesk::testing::in_private_networks;
using vesk::testing::PairReceivers;
namespace egress_pair = vesk::testing::egress_pair;
using vesk::testing::run_process;

constexpr std::size_t ARTDMX_SIZE = 530;
constexpr std::size_t E131_SIZE = 638;

using Receiver = vesk::testing::UdpReceiver;

Bytes artdmx_data(const Bytes& p) { return Bytes(p.begin() + 18, p.end()); }
Bytes e131_data(const Bytes& p) { return Bytes(p.begin() + 126, p.end()); }
std::uint16_t art_universe(const Bytes& p) { return static_cast<std::uint16_t>(p[14] | (p[15] << 8)); }
std::uint16_t e131_universe(const Bytes& p) { return static_cast<std::uint16_t>((p[113] << 8) | p[114]); }
bool zeros(const Bytes& data) {
  for (auto v : data)
    if (v != 0) return false;
  return true;
}
Bytes universe_of(const dt::Frame& frame, std::size_t slot) {
  auto first = frame.begin() + static_cast<std::ptrdiff_t>(slot * 512);
  return Bytes(first, first + 512);
}
std::uint8_t next_seq(std::uint8_t s) { return s == 255 ? 1 : static_cast<std::uint8_t>(s + 1); }
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

/// Four slots on two surfaces at `ip`: Art-Net universes 0 and 0x0102, sACN
/// unicast universes 0 and 7 at priority 255.
dt::BundleDescription two_protocol_show(const std::string& ip, std::uint32_t frames) {
  dt::BundleDescription desc;
  desc.name = "E2E";
  dmxshow::SurfaceBinding art;
  art.id = "art";
  art.name = "Art";
  art.protocol = dmxshow::Protocol::ArtNet;
  art.targetIp = ip;
  art.universes = {0, 0x0102};
  dmxshow::SurfaceBinding sacn;
  sacn.id = "sacn";
  sacn.name = "Sacn";
  sacn.protocol = dmxshow::Protocol::Sacn;
  sacn.sacnAddressingMode = dmxshow::SacnAddressingMode::Unicast;
  sacn.sacnPriority = 255;
  sacn.targetIp = ip;
  sacn.universes = {0, 7};
  desc.surfaces = {art, sacn};
  desc.universes = {{0, "art", 0}, {1, "sacn", 0}, {2, "art", 0x0102}, {3, "sacn", 7}};
  for (std::uint32_t f = 0; f < frames; ++f) desc.frames.push_back(dt::pattern_frame(f, 4));
  return desc;
}

/// The packets of one run, per protocol, in arrival order.
struct Capture {
  std::vector<Bytes> art;
  std::vector<Bytes> sacn;
};

class PlayE2E : public ::testing::Test {
 protected:
  void listen(const std::string& ip) {
    art_rx = std::make_unique<Receiver>(ip, 6454);
    sacn_rx = std::make_unique<Receiver>(ip, 5568);
  }
  std::string write(const dt::BundleDescription& desc) {
    return dt::write_bundle(tmp / "show.dmxshow", desc).dir.string();
  }
  Capture capture() { return Capture{art_rx->drain(), sacn_rx->drain()}; }
  /// Adds what has arrived since the last look to `into`.
  void collect(Capture& into) {
    Capture more = capture();
    into.art.insert(into.art.end(), more.art.begin(), more.art.end());
    into.sacn.insert(into.sacn.end(), more.sacn.begin(), more.sacn.end());
  }
  /// Collects into `into` until `enough` holds or `timeout` runs out.
  void collect_until(Capture& into, const std::function<bool(const Capture&)>& enough,
                     std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!enough(into) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      collect(into);
    }
  }
  static std::vector<std::string> play_args(const std::string& show, std::vector<std::string> more) {
    std::vector<std::string> argv = {VESK_PLAYER_BIN, "play", show};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  dt::TempDir tmp;
  std::unique_ptr<Receiver> art_rx, sacn_rx;
};

/// Checks the blackout that ends a run: 3 Art-Net bursts and 6 sACN bursts of
/// zeros (2 routes each), the last 3 sACN bursts stream-terminated. Returns the
/// packets before it.
Capture strip_final_blackout(const Capture& c) {
  Capture before;
  EXPECT_GE(c.art.size(), 6u);
  EXPECT_GE(c.sacn.size(), 12u);
  if (c.art.size() < 6 || c.sacn.size() < 12) return before;
  for (std::size_t i = c.art.size() - 6; i < c.art.size(); ++i) EXPECT_TRUE(zeros(artdmx_data(c.art[i])));
  for (std::size_t i = c.sacn.size() - 12; i < c.sacn.size(); ++i) {
    EXPECT_TRUE(zeros(e131_data(c.sacn[i])));
    bool terminated_burst = i >= c.sacn.size() - 6;
    EXPECT_EQ(c.sacn[i][112], terminated_burst ? 0x40 : 0x00) << "sACN packet " << i;
  }
  before.art.assign(c.art.begin(), c.art.end() - 6);
  before.sacn.assign(c.sacn.begin(), c.sacn.end() - 12);
  return before;
}

TEST_F(PlayE2E, EveryPacketOfBothProtocolsThroughTheLoopWrapAndTheLoopLimit) {
  const std::string ip = "127.0.5.1";
  listen(ip);
  auto desc = two_protocol_show(ip, 8);
  desc.fps = 5;  // slow enough that no stall of a busy machine makes the engine skip
  desc.loop_start = 2;
  std::string show = write(desc);
  auto r = run_process(play_args(show, {"--bind", ip, "--start-frame", "0", "--loops", "3",
                                        "--status-interval", "0"}));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  output on 127.0.5.1; 4 routed universes"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  playback started: 4 routed universes to 2 surfaces"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  completed 3 loops; finishing"));
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));

  Capture all = capture();
  Capture c = strip_final_blackout(all);
  // Start frame 0 below the loop: reaching the loop start 2 counts the first
  // loop, the wrap from 7 the second, and the next wrap the third, which finishes.
  const std::vector<std::uint32_t> frames = {0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(c.art.size(), frames.size() * 2);
  ASSERT_EQ(c.sacn.size(), frames.size() * 2);

  const Bytes cid(c.sacn[0].begin() + 22, c.sacn[0].begin() + 38);
  EXPECT_EQ(cid[6] >> 4, 4);
  EXPECT_EQ(cid[8] >> 6, 2);
  std::uint8_t seq = 1;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    const auto& frame = desc.frames[frames[t]];
    const Bytes& a0 = c.art[2 * t];
    const Bytes& a1 = c.art[2 * t + 1];
    const Bytes& s0 = c.sacn[2 * t];
    const Bytes& s1 = c.sacn[2 * t + 1];
    for (const Bytes* a : {&a0, &a1}) {
      ASSERT_EQ(a->size(), ARTDMX_SIZE);
      EXPECT_EQ(Bytes(a->begin(), a->begin() + 12),
                (Bytes{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 0x0E}));
      EXPECT_EQ((*a)[12], seq) << "tick " << t;
      EXPECT_EQ((*a)[13], 0);
      EXPECT_EQ((*a)[16], 0x02);
      EXPECT_EQ((*a)[17], 0x00);
    }
    EXPECT_EQ(art_universe(a0), 0);  // universe 0 stays 0 on Art-Net
    EXPECT_EQ(art_universe(a1), 0x0102);
    EXPECT_EQ(a1[14], 0x02);
    EXPECT_EQ(a1[15], 0x01);
    EXPECT_EQ(artdmx_data(a0), universe_of(frame, 0));
    EXPECT_EQ(artdmx_data(a1), universe_of(frame, 2));
    for (const Bytes* s : {&s0, &s1}) {
      ASSERT_EQ(s->size(), E131_SIZE);
      EXPECT_EQ(Bytes(s->begin(), s->begin() + 22),
                (Bytes{0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0,
                       0x72, 0x6E, 0, 0, 0, 4}));
      EXPECT_EQ(Bytes(s->begin() + 22, s->begin() + 38), cid);  // one CID for the engine's life
      EXPECT_EQ(Bytes(s->begin() + 38, s->begin() + 44), (Bytes{0x72, 0x58, 0, 0, 0, 2}));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data() + 44)), "Vesk Player");
      EXPECT_TRUE(zeros(Bytes(s->begin() + 44 + 11, s->begin() + 108)));
      EXPECT_EQ((*s)[108], 200);  // priority 255 clamped
      EXPECT_EQ((*s)[109], 0);
      EXPECT_EQ((*s)[110], 0);
      EXPECT_EQ((*s)[111], seq);  // the same sequence as the tick's Art-Net packets
      EXPECT_EQ((*s)[112], 0);
      EXPECT_EQ(Bytes(s->begin() + 115, s->begin() + 126),
                (Bytes{0x72, 0x0B, 0x02, 0xA1, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00}));
    }
    EXPECT_EQ(e131_universe(s0), 1);  // universe 0 goes out as 1 on sACN
    EXPECT_EQ(e131_universe(s1), 7);
    EXPECT_EQ(e131_data(s0), universe_of(frame, 1));
    EXPECT_EQ(e131_data(s1), universe_of(frame, 3));
    seq = next_seq(seq);
  }
  // The blackout bursts carry on the shared sequence.
  std::vector<Bytes> burst_art(all.art.end() - 6, all.art.end());
  std::vector<Bytes> burst_sacn(all.sacn.end() - 12, all.sacn.end());
  for (int b = 0; b < 6; ++b) {
    if (b < 3) {
      EXPECT_EQ(burst_art[static_cast<std::size_t>(2 * b)][12], seq);
    }
    EXPECT_EQ(burst_sacn[static_cast<std::size_t>(2 * b)][111], seq);
    seq = next_seq(seq);
  }
}

TEST_F(PlayE2E, SequenceWrapsFrom255To1OnBothProtocols) {
  const std::string ip = "127.0.5.2";
  listen(ip);
  auto desc = two_protocol_show(ip, 300);
  desc.fps = 200;
  std::string show = write(desc);
  ChildProcess child(play_args(show, {"--bind", ip, "--status-interval", "0"}));
  // Played until more than 255 ticks went out, however many a busy machine skipped.
  Capture c;
  collect_until(c, [](const Capture& got) { return got.art.size() >= 2u * 260; }, 30s);
  child.send_signal(SIGTERM);
  ASSERT_EQ(child.wait().status, 0);
  collect(c);
  // Skipped frames do not move the sequence, so even a late tick keeps the rule.
  for (const auto* list : {&c.art, &c.sacn}) {
    ASSERT_GE(list->size(), 2u * 260);
    std::size_t at = list == &c.art ? 12 : 111;
    int wraps = 0;
    for (std::size_t i = 2; i < list->size(); i += 2) {
      std::uint8_t prev = (*list)[i - 2][at];
      std::uint8_t cur = (*list)[i][at];
      ASSERT_EQ(cur, next_seq(prev)) << "packet " << i;
      ASSERT_EQ((*list)[i + 1][at], cur);
      ASSERT_NE(cur, 0);
      if (prev == 255) ++wraps;
    }
    EXPECT_GE(wraps, 1);
  }
}

TEST_F(PlayE2E, SigtermDuringPlaybackBlacksOutAndExitsCleanly) {
  const std::string ip = "127.0.5.3";
  listen(ip);
  auto desc = two_protocol_show(ip, 200);
  desc.fps = 40;
  std::string show = write(desc);
  ChildProcess child(play_args(show, {"--bind", ip, "--status-interval", "0"}));
  ASSERT_TRUE(child.wait_for_stderr("playback started", 20s));
  std::this_thread::sleep_for(300ms);
  child.send_signal(SIGTERM);
  child.send_signal(SIGTERM);  // a second one while winding down changes nothing
  auto r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
  Capture c = capture();
  Capture before = strip_final_blackout(c);
  ASSERT_GE(before.art.size(), 4u);
  // Exactly one blackout: show data (never all zero in this show) up to it.
  for (const Bytes& p : before.art) EXPECT_FALSE(zeros(artdmx_data(p)));
  for (const Bytes& p : before.sacn) EXPECT_FALSE(zeros(e131_data(p)));
}

TEST_F(PlayE2E, SigtermAtTheSlowestSpeedBlacksOutWithinTheStopTimeout) {
  // At --speed 0.01 a 1 fps show holds each frame for 100 s; a service
  // manager allows 5 s from SIGTERM before it kills the player.
  const std::string ip = "127.0.5.10";
  listen(ip);
  auto desc = two_protocol_show(ip, 10);
  desc.fps = 1;
  std::string show = write(desc);
  ChildProcess child(play_args(show, {"--bind", ip, "--speed", "0.01", "--status-interval", "0"}));
  ASSERT_TRUE(child.wait_for_stderr("playback started", 20s));
  Capture c;
  collect_until(c, [](const Capture& got) { return got.sacn.size() >= 2; }, 20s);
  ASSERT_EQ(c.art.size(), 2u);  // frame 0, then the long wait for frame 1
  const auto signalled = std::chrono::steady_clock::now();
  child.send_signal(SIGTERM);
  auto r = child.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
  collect(c);
  Capture before = strip_final_blackout(c);
  EXPECT_EQ(before.art.size(), 2u);
  EXPECT_EQ(before.sacn.size(), 2u);
}

TEST_F(PlayE2E, MasterHalfDimsEveryChannel) {
  const std::string ip = "127.0.5.4";
  listen(ip);
  auto desc = two_protocol_show(ip, 2);
  desc.fps = 5;  // no stall of a busy machine skips a frame
  for (auto& frame : desc.frames) {
    frame = dt::make_frame(4, [](std::uint16_t, std::uint16_t c) -> std::uint8_t {
      return c % 3 == 0 ? 255 : c % 3 == 1 ? 1 : 0;
    });
  }
  std::string show = write(desc);
  auto r = run_process(play_args(show, {"--bind", ip, "--master", "0.5", "--loops", "1",
                                        "--status-interval", "0"}));
  ASSERT_EQ(r.status, 0) << r.err;
  Capture c = strip_final_blackout(capture());
  ASSERT_EQ(c.art.size(), 4u);
  ASSERT_EQ(c.sacn.size(), 4u);
  for (const Bytes& p : c.art) {
    Bytes d = artdmx_data(p);
    for (std::size_t ch = 0; ch < d.size(); ++ch)
      ASSERT_EQ(d[ch], ch % 3 == 0 ? 128 : ch % 3 == 1 ? 1 : 0) << ch;
  }
  for (const Bytes& p : c.sacn) {
    Bytes d = e131_data(p);
    for (std::size_t ch = 0; ch < d.size(); ++ch)
      ASSERT_EQ(d[ch], ch % 3 == 0 ? 128 : ch % 3 == 1 ? 1 : 0) << ch;
  }
}

TEST_F(PlayE2E, StatusLines) {
  const std::string ip = "127.0.5.5";
  listen(ip);
  auto desc = two_protocol_show(ip, 400);
  desc.fps = 40;
  std::string show = write(desc);
  struct Case {
    std::vector<std::string> args;
    double interval;  // seconds; 0 for none
  };
  // At least 1.5 s of playing each: an interval below the 100 ms pass gives
  // one line per pass; 0 or a negative value none; warn level hides every
  // info line.
  const Case cases[] = {
      {{"--status-interval", "0.05"}, 0.05},
      {{"--status-interval", "0.5"}, 0.5},
      {{"--status-interval", "0"}, 0},
      {{"--status-interval=-1"}, 0},
      {{"--status-interval", "0.05", "--log-level", "warn"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto argv = play_args(show, {"--bind", ip});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess child(argv);
    bool warn = c.args.back() == "warn";
    if (warn) {
      std::this_thread::sleep_for(2s);  // nothing to wait for on stderr
    } else {
      ASSERT_TRUE(child.wait_for_stderr("playback started", 20s));
    }
    std::this_thread::sleep_for(1500ms);
    child.send_signal(SIGINT);
    auto r = child.wait();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 0);
    int lines = count_of(r.err, " frame ");
    if (c.interval == 0) {
      EXPECT_EQ(lines, 0) << r.err;
    } else {
      // Lines fall due every interval from the start, at most one per 100 ms
      // pass; a busy machine makes passes late, which only means fewer lines.
      const double per_second = 1 / std::max(c.interval, 0.1);
      EXPECT_GE(lines, c.interval < 0.1 ? 4 : 2) << r.err;
      EXPECT_LE(lines, static_cast<int>(ran * per_second) + 1) << r.err;
      // Counters as they are: a stall of a busy machine rightly skips frames.
      EXPECT_THAT(r.err, ::testing::ContainsRegex(
                             "INFO  PLAYING frame [0-9]+/400 loop 0 \\| [0-9]+ pkt/s, [0-9]+ packets, "
                             "[0-9]+ dropped frames, 0 send errors\n"));
    }
    if (warn) {
      EXPECT_EQ(r.err.find("INFO"), std::string::npos) << r.err;
    } else {
      EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
    }
    capture();
  }
}

TEST_F(PlayE2E, SacnMulticastGoesToTheUniverseGroupOnLoopback) {
  // Bound to 127.0.0.1, the socket's multicast egress is the loopback interface.
  const std::uint16_t universe = 0x2907;  // group 239.255.41.7
  Receiver rx("239.255.41.7", 5568);
  rx.join("239.255.41.7", "127.0.0.1");

  dt::BundleDescription desc;
  dmxshow::SurfaceBinding mc;
  mc.id = "mc";
  mc.name = "Multicast";
  mc.protocol = dmxshow::Protocol::Sacn;
  mc.sacnAddressingMode = dmxshow::SacnAddressingMode::Multicast;
  mc.targetIp = "";
  mc.universes = {universe};
  desc.surfaces = {mc};
  desc.universes = {{0, "mc", universe}};
  for (std::uint32_t f = 0; f < 3; ++f) desc.frames.push_back(dt::pattern_frame(f, 1));
  desc.fps = 5;  // no stall of a busy machine skips a frame
  std::string show = write(desc);
  auto r = run_process(play_args(show, {"--bind", "127.0.0.1", "--loops", "1", "--status-interval", "0"}));
  EXPECT_EQ(r.status, 0) << r.err;

  const std::vector<Bytes> got = rx.drain();
  ASSERT_EQ(got.size(), 3u + 6);  // three frames, then the 6-burst blackout
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e131_universe(got[i]), universe);
    EXPECT_EQ(e131_data(got[i]), universe_of(desc.frames[i], 0));
  }
  EXPECT_EQ(got.back()[112], 0x40);
}

TEST_F(PlayE2E, FailuresBeforePlayingEndWithStatusOne) {
  auto desc = two_protocol_show("127.0.5.6", 8);
  desc.fps = 10;
  std::string show = write(desc);
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
    bool socket_opened;
  };
  // 192.0.2.1 is only bound to (which fails); nothing is sent anywhere.
  const Case cases[] = {
      {{"--speed", "20"}, "ERROR --speed must be between 0 and 16\n", false},
      {{"--start-frame", "8"}, "ERROR start frame 8 is past the end of the show (8 frames, 0.8 s)\n", false},
      {{"--bind", "192.0.2.1"},
       "ERROR cannot bind output socket to 192.0.2.1: Cannot assign requested address (os error 99)\n",
       false},
  };
  for (const Case& c : cases) {
    auto r = run_process(play_args(show, c.args));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith(c.last_line));
    EXPECT_EQ(r.err.find("output on"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("playback started"), std::string::npos) << r.err;
  }
}

TEST_F(PlayE2E, OutsideTheWindowOnlyZerosGoOutAndQuitSendsNoBlackout) {
  const std::string ip = "127.0.5.7";
  listen(ip);
  auto desc = two_protocol_show(ip, 50);
  desc.fps = 40;
  std::string show = write(desc);
  // A window six hours away from now is closed for the whole run.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char window[16];
  std::snprintf(window, sizeof window, "%02d:00-%02d:00", (local.tm_hour + 6) % 24,
                (local.tm_hour + 7) % 24);
  // No --bind: the targets are on loopback, which no interface choice considers.
  ChildProcess child(play_args(show, {"--window", window, "--status-interval", "0.5"}));
  ASSERT_TRUE(child.wait_for_stderr("holding fixtures dark", 20s));
  std::this_thread::sleep_for(2500ms);
  child.send_signal(SIGTERM);
  auto r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string w(window);
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  output on any interface; 4 routed universes\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  play window " + w + " (local time)\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  playback started: 4 routed universes to 2 surfaces\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  outside play window " + w + "; holding fixtures dark\n"));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("INFO  DARK \\(outside window\\) frame 0/50 loop 0 \\| [0-9]+ pkt/s, "
                                              "[0-9]+ packets, 0 dropped frames, 0 send errors\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));

  // Zeros on every route at once and then about once a second; no show frame,
  // and no blackout at the end, since no frame was sent.
  Capture c = capture();
  ASSERT_EQ(c.art.size(), c.sacn.size());
  std::size_t refreshes = c.art.size() / 2;
  EXPECT_GE(refreshes, 2u);
  EXPECT_LE(refreshes, 5u);
  std::uint8_t seq = 1;
  for (std::size_t i = 0; i < c.art.size(); ++i) {
    EXPECT_TRUE(zeros(artdmx_data(c.art[i])));
    EXPECT_TRUE(zeros(e131_data(c.sacn[i])));
    EXPECT_EQ(c.sacn[i][112], 0x00) << i;
    EXPECT_EQ(c.art[i][12], seq);
    EXPECT_EQ(c.sacn[i][111], seq);
    if (i % 2 == 1) seq = next_seq(seq);
  }
}

TEST_F(PlayE2E, EverySurfaceMutedStillPlaysAndFinishes) {
  const std::string ip = "127.0.5.8";
  listen(ip);
  auto desc = two_protocol_show(ip, 3);
  desc.fps = 20;
  std::string show = write(desc);
  auto r = run_process(play_args(show, {"--bind", ip, "--mute", "art", "--mute", "sacn", "--loops", "1",
                                        "--status-interval", "0"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  output on 127.0.5.8; 0 routed universes\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  playback started: 0 routed universes to 0 surfaces\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("INFO  completed 1 loops; finishing\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
  Capture c = capture();
  EXPECT_TRUE(c.art.empty());
  EXPECT_TRUE(c.sacn.empty());
}

TEST_F(PlayE2E, UnreadableFrameLeavesPlayWatchingInStopped) {
  const std::string ip = "127.0.5.9";
  listen(ip);
  // Frames 0 to 6 play for 1.4 s, long enough for a packet rate to be taken
  // while they go out; frame 7 cannot be read.
  auto desc = two_protocol_show(ip, 10);
  desc.fps = 5;  // no stall of a busy machine skips a frame
  desc.keyframe_every = 100;
  desc.tamper.edit = [](std::vector<std::uint8_t>& bytes, const std::vector<std::uint64_t>& offsets) {
    bytes[offsets[7] + 4] = 2;  // an unknown record kind; the checksum still matches
  };
  std::string show = write(desc);
  ChildProcess child(play_args(show, {"--bind", ip, "--status-interval", "0.2"}));
  ASSERT_TRUE(child.wait_for_stderr("frame decode failed", 20s));
  // Nothing goes out any more, and within a second or two the rate says so.
  EXPECT_TRUE(child.wait_for_stderr("INFO  STOPPED frame 6/10 loop 0 | 0 pkt/s, 40 packets", 10s));
  child.send_signal(SIGTERM);
  auto r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::ContainsRegex("INFO  PLAYING frame [0-9]+/10 loop 0 \\| [1-9][0-9]* pkt/s"));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("ERROR frame decode failed: [^\n]+\n"));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("INFO  STOPPED frame 6/10 loop 0 \\| 0 pkt/s, 40 packets, "
                                              "0 dropped frames, 0 send errors\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
  // Frames 0 to 6, then the 3-burst blackout; the Quit finds nothing sent since.
  Capture c = capture();
  ASSERT_EQ(c.art.size(), 7u * 2 + 3 * 2);
  ASSERT_EQ(c.sacn.size(), 7u * 2 + 3 * 2);
  for (std::size_t i = 0; i < 14; ++i)
    EXPECT_EQ(artdmx_data(c.art[i]), universe_of(desc.frames[i / 2], i % 2 == 0 ? 0 : 2));
  for (std::size_t i = 14; i < 20; ++i) {
    EXPECT_TRUE(zeros(artdmx_data(c.art[i])));
    EXPECT_TRUE(zeros(e131_data(c.sacn[i])));
    EXPECT_EQ(c.sacn[i][112], 0x00);
  }
}

TEST_F(PlayE2E, SendFailureIsReportedAtMostOncePerFiveSeconds) {
  // A network namespace of our own holds only a loopback that is down, so the
  // target is unreachable and nothing can leave the machine.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare for a private network namespace";
  auto desc = two_protocol_show("10.0.0.1", 400);
  desc.fps = 40;
  std::string show = write(desc);
  std::vector<std::string> argv = {"/usr/bin/unshare", "-n", VESK_PLAYER_BIN, "play", show,
                                   "--status-interval", "1"};
  ChildProcess child(argv);
  ASSERT_TRUE(child.wait_for_stderr("playback started", 20s));
  std::this_thread::sleep_for(6500ms);
  child.send_signal(SIGTERM);
  auto r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = "ERROR send to 10.0.0.1:6454 failed: Network is unreachable (os error 101)";
  EXPECT_EQ(count_of(r.err, "ERROR"), 2) << r.err;  // at the first failure and 5 s later
  EXPECT_THAT(r.err, ::testing::HasSubstr(line));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("PLAYING frame [0-9]+/400 loop 0 \\| 0 pkt/s, 0 packets, "
                                              "[0-9]+ dropped frames, [1-9][0-9]* send errors"));
  EXPECT_THAT(r.err, ::testing::EndsWith("INFO  player exited cleanly\n"));
}

/// The source addresses of the datagrams waiting on `fd`.
std::vector<std::string> sources(int fd) {
  std::vector<std::string> out;
  Bytes buf(2048);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) < 0)
      break;
    char text[INET_ADDRSTRLEN];
    out.emplace_back(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text));
  }
  return out;
}

TEST_F(PlayE2E, AnInterfaceAddressThatChangesUnderAShowIsFollowed) {
  // In a namespace of its own: the player's side "vp" of a veth pair holds
  // 10.77.0.1/24, the receiver listens on 10.77.0.2 (on "vr", /8, so the
  // automatic choice prefers vp). Then vp's address is removed and another,
  // 10.77.0.9, added: a DHCP renewal with a new address.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const char* setup =
      "ip link set lo up && ip link add vp type veth peer name vr &&"
      " ip addr add 10.77.0.1/24 dev vp && ip addr add 10.77.0.2/8 dev vr &&"
      " ip link set vp up && ip link set vr up";
  dmxshow::SurfaceBinding art;
  art.id = "art";
  art.name = "Art";
  art.protocol = dmxshow::Protocol::ArtNet;
  art.targetIp = "10.77.0.2";
  art.universes = {1};
  dt::BundleDescription desc;
  desc.surfaces = {art};
  desc.universes = {{0, "art", 1}};
  for (std::uint32_t f = 0; f < 400; ++f) desc.frames.push_back(dt::pattern_frame(f, 1));
  desc.fps = 20;
  const std::string show = write(desc);

  struct Case {
    const char* what;
    std::vector<std::string> bind;
    bool follows;
  };
  const Case cases[] = {
      {"an interface name", {"--bind", "vp"}, true},
      {"the automatic choice", {}, true},
      {"an address given as such is kept", {"--bind", "10.77.0.1"}, false},
  };
  // Each case in its own namespace, side by side.
  const std::string skipped = in_private_networks(std::size(cases), setup, [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Receiver rx("10.77.0.2", 6454);
    ChildProcess child(play_args(show, [&] {
      std::vector<std::string> more = c.bind;
      more.insert(more.end(), {"--status-interval", "0"});
      return more;
    }()));
    auto wait_for_source = [&](const std::string& from, std::chrono::seconds timeout) {
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < until) {
        for (const std::string& got : sources(rx.fd()))
          if (got == from) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    ASSERT_TRUE(wait_for_source("10.77.0.1", 20s));
    ASSERT_EQ(std::system("ip addr del 10.77.0.1/24 dev vp"), 0);
    ASSERT_TRUE(child.wait_for_stderr("Network is unreachable (os error 101)", 10s));
    sources(rx.fd());  // what went out before the address left
    ASSERT_EQ(std::system("ip addr add 10.77.0.9/24 dev vp"), 0);
    if (c.follows) {
      EXPECT_TRUE(wait_for_source("10.77.0.9", 10s));
    } else {
      // Well past the 5 s after which a name would have been followed.
      std::this_thread::sleep_for(7s);
      EXPECT_TRUE(sources(rx.fd()).empty());
    }
    child.send_signal(SIGTERM);
    auto r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = "INFO  sends from 10.77.0.1 keep failing; rebinding to 10.77.0.9\n";
    EXPECT_EQ(count_of(r.err, line), c.follows ? 1 : 0) << r.err;
    EXPECT_EQ(count_of(r.err, "INFO  output socket bound to 10.77.0.9\n"), c.follows ? 1 : 0) << r.err;
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(PlayE2E, MulticastAndUnicastResumeWhenTheInterfaceIsMadeAgain) {
  // In a namespace of its own the egress interface is deleted and made again
  // with the same address, under the same name or another. The old socket's
  // multicast interface is gone for good ("No such device"), while unicast
  // works at once; the player must make a fresh socket on its own, whatever
  // named the address.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const std::string show = write(egress_pair::show());
  struct Case {
    const char* what;
    std::vector<std::string> bind;
    const char* back_as = "vp";
  };
  const Case cases[] = {
      {"an interface name", {"--bind", "vp"}},
      {"an interface name, back under another name", {"--bind", "vp"}, "vq"},
      {"the automatic choice", {}},
      {"an address given as such", {"--bind", egress_pair::PLAYER_IP}},
  };
  const std::string skipped = in_private_networks(std::size(cases), egress_pair::setup(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> more = c.bind;
    more.insert(more.end(), {"--status-interval", "0"});
    ChildProcess child(play_args(show, more));
    {
      PairReceivers rx;
      ASSERT_TRUE(rx.wait_for_both(20s));
    }
    ASSERT_TRUE(egress_pair::recreate(c.back_as));
    const auto back = std::chrono::steady_clock::now();
    PairReceivers rx;
    EXPECT_TRUE(rx.wait_for_both(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
    child.send_signal(SIGTERM);
    auto r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count_of(r.err, "INFO  sends from 10.78.0.1 keep failing; rebinding to 10.78.0.1\n"), 1)
        << r.err;
    EXPECT_GE(count_of(r.err, "INFO  output socket bound to 10.78.0.1\n"), 1) << r.err;
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
