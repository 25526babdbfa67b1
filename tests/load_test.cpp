// Loading a show: bindings.json overrides, the precedence of the bind address,
// --save, the four ways to load frames, and the log lines of each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <bundle_writer.hpp>

#include "load.hpp"
#include "log.hpp"
#include <log_capture.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;
using dmxshow::testing::BundleDescription;
using dmxshow::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using vesk::testing::LogCapture;

// Fields are filled in aggregate order. The priority is fixed at 100 for every binding, so
// priority overrides can be seen against it.
dmxshow::SurfaceBinding binding(std::string id, std::string name, Protocol protocol,
                                std::string target, SacnAddressingMode mode,
                                std::vector<std::uint16_t> universes) {
  return {std::move(id), std::move(name), protocol,   std::move(target),
          mode,          100,             std::move(universes)};
}

/// Three surfaces, one universe each: Art-Net, sACN unicast, sACN multicast.
BundleDescription three_surface_show() {
  BundleDescription desc = BundleDescription::simple(3, 4);
  desc.name = "Gala";
  desc.universes = {{0, "front", 1}, {1, "rear", 2}, {2, "sky", 3}};
  // Sky has an empty target in sACN multicast mode. It still counts as usable, since the log tests
  // never report it as skipped unless it is muted.
  desc.surfaces = {
      binding("front", "Front", Protocol::ArtNet, "192.0.2.7", SacnAddressingMode::Multicast, {1}),
      binding("rear", "Rear", Protocol::Sacn, "192.0.2.8", SacnAddressingMode::Unicast, {2}),
      binding("sky", "Sky", Protocol::Sacn, "", SacnAddressingMode::Multicast, {3}),
  };
  return desc;
}

/// An interface list given by the test; nothing of the machine's.
InterfaceLister interfaces(std::vector<LocalInterface> list) {
  // The list is captured by value, so the lister outlives its argument and returns the same list
  // on every call.
  return [list] { return list; };
}

LocalInterface iface(std::string name, std::string address, std::string netmask) {
  // The addresses are dereferenced without a check, which is sound only because every caller
  // passes fixed, well-formed literals.
  return {std::move(name), *parse_ipv4(address), *parse_ipv4(netmask)};
}

const std::vector<LocalInterface> TWO_NICS = {
    iface("eth0", "192.0.2.2", "255.255.255.0"),
    iface("eth1", "198.51.100.2", "255.255.255.0"),
};

std::string read_text(const fs::path& path) {
  auto bytes = dmxshow::testing::read_file_bytes(path);
  return {bytes.begin(), bytes.end()};
}

class LoadShowTest : public ::testing::Test {
 protected:
  // Each fixture owns its own TempDir, so every test writes exactly one bundle at show.dmxshow and
  // gets its directory back.
  fs::path write(const BundleDescription& desc) {
    return dmxshow::testing::write_bundle(tmp_ / "show.dmxshow", desc).dir;
  }
  // Only the show path is set. bind stays unset, so the saved or automatic choice applies unless a
  // test sets it.
  ShowArgs args_for(const fs::path& dir) {
    ShowArgs args;
    args.show = dir.string();
    return args;
  }
  TempDir tmp_;
};

// bindings.json entries are keyed by id and reach every surface with that id, including the second
// "front". Targets are trimmed of Unicode white space, and a blank target becomes empty. A
// priority of 250 is clamped to 200. The unknown id "ghost" is ignored, and rear's mode is applied
// even alongside protocol artnet.
TEST_F(LoadShowTest, BindingsOverridesTrimClampAndMute) {
  BundleDescription desc = three_surface_show();
  // A second surface with the id "front" receives the same override.
  desc.surfaces.push_back(
      binding("front", "Front B", Protocol::ArtNet, "192.0.2.70", SacnAddressingMode::Multicast, {}));
  desc.bindings_json = R"({"surfaces": {
      "front": {"targetIp": " \u00a0192.0.2.9\t", "sacnPriority": 250},
      "rear": {"protocol": "artnet", "enabled": false, "sacnAddressingMode": "multicast"},
      "sky": {"targetIp": "   ", "sacnPriority": 200},
      "ghost": {"enabled": false}}})";
  ShowArgs args = args_for(write(desc));
  args.bind = "127.0.0.1";
  // false means frames are not loaded, so frames stays null while the plan still holds every
  // surface.
  auto loaded = load_show(args, false, interfaces({}));
  ASSERT_TRUE(loaded) << loaded.error().full();

  const auto& s = loaded->surfaces;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].targetIp, "192.0.2.9");
  EXPECT_EQ(s[0].sacnPriority, 200);
  EXPECT_TRUE(s[0].enabled);
  EXPECT_EQ(s[3].targetIp, "192.0.2.9");
  EXPECT_EQ(s[3].name, "Front B");
  EXPECT_EQ(s[1].protocol, Protocol::ArtNet);
  EXPECT_EQ(s[1].sacnAddressingMode, SacnAddressingMode::Multicast);
  EXPECT_FALSE(s[1].enabled);
  EXPECT_EQ(s[2].targetIp, "");
  EXPECT_EQ(s[2].sacnPriority, 200);
  EXPECT_EQ(loaded->plan.surfaces.size(), 4u);
  EXPECT_EQ(loaded->frames, nullptr);
}

// --unmute by name beats --mute by id and bindings.json's enabled:false. "FRONT" finds Front by
// name, and the stored target ends up trimmed to "nope". The load keeps the surface but logs that
// it is skipped. The bind warning comes last because the interface list is empty.
TEST_F(LoadShowTest, CommandLineOverridesWinOverBindingsAndAreLogged) {
  BundleDescription desc = three_surface_show();
  desc.bindings_json = R"({"surfaces": {"rear": {"enabled": false}}})";
  ShowArgs args = args_for(write(desc));
  args.bind = "127.0.0.1";
  args.unmutes = {"Rear"};
  args.mutes = {"rear"};
  args.targets = {"front=", "FRONT= nope "};
  LogCapture capture;
  auto loaded = load_show(args, false, interfaces({}));
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_TRUE(loaded->surfaces[1].enabled);  // --unmute wins over --mute and bindings.json
  EXPECT_EQ(loaded->surfaces[0].targetIp, "nope");
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO  opened 'Gala': 4 frames @ 30 fps, 3 universes, 3 surfaces",
                          "WARN  surface 'Front' is skipped: invalid IP 'nope'",
                          "WARN  bind address 127.0.0.1 is not on any local interface right now; "
                          "binding anyway"));
}

// With every surface muted, each one gets its own warning and a final summary warning follows. An
// empty --bind gives no bind address and no automatic-choice line.
TEST_F(LoadShowTest, WarnsWhenNothingIsRouted) {
  BundleDescription desc = three_surface_show();
  ShowArgs args = args_for(write(desc));
  args.mutes = {"front", "rear", "sky"};
  args.bind = "";
  LogCapture capture;
  auto loaded = load_show(args, false, interfaces(TWO_NICS));
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_FALSE(loaded->bind);
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO  opened 'Gala': 4 frames @ 30 fps, 3 universes, 3 surfaces",
                          "WARN  surface 'Front' is skipped: muted",
                          "WARN  surface 'Rear' is skipped: muted",
                          "WARN  surface 'Sky' is skipped: muted",
                          "WARN  no surface has a usable destination; nothing will be sent"));

  // Usable surfaces but a universe table that routes nothing warns too.
  BundleDescription unrouted = three_surface_show();
  // Clearing the universe table means no surface receives anything. The same summary warning then
  // appears even though no surface is reported as skipped, and the "opened" line counts 2 frames
  // and 0 universes.
  unrouted.universes.clear();
  unrouted.frames.assign(2, dmxshow::testing::Frame{});
  TempDir other;
  ShowArgs args2;
  args2.show = dmxshow::testing::write_bundle(other / "x", unrouted).dir.string();
  args2.bind = "";
  LogCapture capture2;
  ASSERT_TRUE(load_show(args2, false, interfaces({})));
  EXPECT_THAT(capture2.lines(),
              ElementsAre("INFO  opened 'Gala': 2 frames @ 30 fps, 0 universes, 3 surfaces",
                          "WARN  no surface has a usable destination; nothing will be sent"));
}

TEST_F(LoadShowTest, BindAddressPrecedence) {
  using Kind = BindSource::Kind;
  struct Case {
    const char* what;
    std::optional<std::string> bind;
    std::optional<std::string> saved;
    std::optional<std::string> expected;
    std::vector<std::string> log_after_open;
    BindSource source;  // what a long run settles again
  };
  const std::string chose_eth0 = "INFO  no interface chosen; using 192.0.2.2 (reaches the show's targets)";
  const BindSource automatic{Kind::Automatic, ""};
  const Case cases[] = {
      {"--bind decides alone", "eth1", "eth0", "198.51.100.2", {}, {Kind::Interface, "eth1"}},
      {"--bind by ASCII-insensitive name", " ETH1 ", std::nullopt, "198.51.100.2", {},
       {Kind::Interface, " ETH1 "}},
      {"empty --bind is the system's routing", "", "eth1", std::nullopt, {}, {}},
      {"--bind 0.0.0.0", "0.0.0.0", std::nullopt, std::nullopt, {}, {}},
      {"--bind address off every interface",
       "127.0.0.1",
       std::nullopt,
       "127.0.0.1",
       {"WARN  bind address 127.0.0.1 is not on any local interface right now; binding anyway"},
       {}},
      {"saved interface name", std::nullopt, "eth1", "198.51.100.2", {}, {Kind::Interface, "eth1"}},
      {"saved address off every interface",
       std::nullopt,
       "203.0.113.9",
       "203.0.113.9",
       {"WARN  bind address 203.0.113.9 is not on any local interface right now; binding anyway"},
       {}},
      {"saved interface gone: silent, then the automatic choice", std::nullopt, "wlan9",
       "192.0.2.2", {chose_eth0}, automatic},
      {"saved 0.0.0.0 passed over", std::nullopt, "0.0.0.0", "192.0.2.2", {chose_eth0}, automatic},
      {"saved blank passed over", std::nullopt, "  ", "192.0.2.2", {chose_eth0}, automatic},
      {"nothing saved: the automatic choice", std::nullopt, std::nullopt, "192.0.2.2", {chose_eth0},
       automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BundleDescription desc = three_surface_show();
    // The doubled braces make fmt emit literal braces around the JSON object.
    if (c.saved) desc.bindings_json = fmt::format(R"({{"bindInterface": "{}"}})", *c.saved);
    ShowArgs args;
    args.show = dmxshow::testing::write_bundle(dir / "b", desc).dir.string();
    args.bind = c.bind;
    LogCapture capture;
    auto loaded = load_show(args, false, interfaces(TWO_NICS));
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->bind ? std::optional(loaded->bind->to_string()) : std::nullopt, c.expected);
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    // The first line is always "opened", so it is dropped before the remaining lines are compared.
    lines.erase(lines.begin());  // the "opened" line
    EXPECT_EQ(lines, c.log_after_open);
    // The interface list is queried at load time and stored unchanged, ready for a later
    // resettle_bind.
    EXPECT_EQ(loaded->interfaces, TWO_NICS);
    EXPECT_EQ(loaded->bind_source.kind, c.source.kind);
    EXPECT_EQ(loaded->bind_source.interface, c.source.interface);
  }
}

TEST(ResettleBind, FollowsTheInterfaceOrTheTargetsQuietly) {
  using Kind = BindSource::Kind;
  SurfacePlan front;
  front.targetIp = "10.1.0.7";
  const std::vector<SurfacePlan> surfaces = {front};
  const std::vector<LocalInterface> moved = {
      iface("eth0", "10.1.0.40", "255.255.0.0"),
      iface("eth1", "198.51.100.2", "255.255.255.0"),
  };
  struct Case {
    const char* what;
    BindSource source;
    std::vector<LocalInterface> interfaces;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"an interface name: its address now", {Kind::Interface, " ETH0 "}, moved, "10.1.0.40"},
      {"an interface that is gone", {Kind::Interface, "eth0"}, {moved[1]}, std::nullopt},
      {"the automatic choice: the interface that reaches the targets now", {Kind::Automatic, ""},
       moved, "10.1.0.40"},
      {"the automatic choice with no interface reaching them", {Kind::Automatic, ""}, {moved[1]},
       std::nullopt},
      {"an address given as such is kept", {}, moved, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    std::optional<Ipv4> got = resettle_bind(c.source, surfaces, c.interfaces);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.expected);
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST_F(LoadShowTest, NoInterfaceReachesTheTargets) {
  ShowArgs args = args_for(write(three_surface_show()));
  auto loaded = load_show(args, false, interfaces({iface("eth1", "198.51.100.2", "255.255.255.0")}));
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_FALSE(loaded->bind);
}

TEST_F(LoadShowTest, UnknownBindNameIsFatal) {
  BundleDescription desc = three_surface_show();
  ShowArgs args = args_for(write(desc));
  args.bind = " wlan0 ";
  args.save = true;
  auto loaded = load_show(args, false, interfaces(TWO_NICS));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(),
            "no interface named 'wlan0' (known: eth0 (192.0.2.2/24), eth1 (198.51.100.2/24))");
  EXPECT_FALSE(fs::exists(fs::path(args.show) / "bindings.json"));
}

// Save keeps only what differs from the manifest. Here that is front's target, rear's priority
// (150 from "+150") and sky's mute. The ghost entry and entries equal to the manifest,
// enabled:true among them, drop out. bindInterface stores the settled address, not the name
// "eth1". The in-memory bindings are updated to match, and the last log line names the saved file.
TEST_F(LoadShowTest, SaveWritesTheLiveStateAndTheSettledAddress) {
  BundleDescription desc = three_surface_show();
  // Entries equal to the manifest, for unknown ids or enabling explicitly disappear.
  desc.bindings_json = R"({"surfaces": {"ghost": {"enabled": false},
      "rear": {"targetIp": "192.0.2.8", "enabled": true}}, "bindInterface": "eth0"})";
  const fs::path dir = write(desc);
  ShowArgs args = args_for(dir);
  args.targets = {"Front=192.0.2.9"};
  args.priorities = {"rear=+150"};
  args.mutes = {"sky"};
  args.bind = "eth1";
  args.save = true;
  LogCapture capture;
  auto loaded = load_show(args, false, interfaces(TWO_NICS));
  ASSERT_TRUE(loaded) << loaded.error().full();

  const std::string expected = R"({
  "surfaces": {
    "front": {
      "targetIp": "192.0.2.9"
    },
    "rear": {
      "sacnPriority": 150
    },
    "sky": {
      "enabled": false
    }
  },
  "bindInterface": "198.51.100.2"
})";
  EXPECT_EQ(read_text(dir / "bindings.json"), expected);
  EXPECT_EQ(loaded->bundle.bindings.bindInterface, "198.51.100.2");
  EXPECT_EQ(loaded->bundle.bindings.surfaces.size(), 3u);
  EXPECT_EQ(capture.lines().back(), "INFO  saved " + (dir / "bindings.json").string());
}

// With no bind address there is nothing to save for bindInterface. With no surface changes either,
// the file becomes an empty object.
TEST_F(LoadShowTest, SaveWithoutAnyAddressDropsBindInterface) {
  BundleDescription desc = three_surface_show();
  desc.bindings_json = R"({"bindInterface": "eth1"})";
  const fs::path dir = write(desc);
  ShowArgs args = args_for(dir);
  args.bind = "";  // the system's routing, whatever was saved
  args.save = true;
  ASSERT_TRUE(load_show(args, false, interfaces(TWO_NICS)));
  EXPECT_EQ(read_text(dir / "bindings.json"), "{}");
}

// Save writes a "bindings.json.part" temporary file first. A directory at that path makes the
// write fail. The error names the final file, and its cause carries the system error text.
TEST_F(LoadShowTest, SaveFailureNamesTheFileAndItsCause) {
  const fs::path dir = write(three_surface_show());
  fs::create_directory(dir / "bindings.json.part");  // the temporary file cannot be written
  ShowArgs args = args_for(dir);
  args.bind = "";
  args.save = true;
  auto loaded = load_show(args, false, interfaces({}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "cannot write " + (dir / "bindings.json").string());
  ASSERT_NE(loaded.error().cause(), nullptr);
  EXPECT_EQ(loaded.error().cause()->message(), "Is a directory (os error 21)");
}

// An override error returns before both saving and frame loading, even with frames requested. Only
// the "opened" line is logged and no bindings.json appears.
TEST_F(LoadShowTest, OverrideErrorStopsBeforeSaving) {
  const fs::path dir = write(three_surface_show());
  ShowArgs args = args_for(dir);
  args.save = true;
  args.bind = "";
  args.protocols = {"Front=Art-Net:unicast"};
  LogCapture capture;
  auto loaded = load_show(args, true, interfaces({}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), "'Art-Net:unicast': only sacn takes an addressing mode");
  EXPECT_EQ(loaded.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(dir / "bindings.json"));
  EXPECT_EQ(capture.lines().size(), 1u);  // only "opened"
}

// A bundle error keeps the library's message without a "cannot read" wrapper or a cause.
TEST_F(LoadShowTest, BundleErrorsKeepTheLibraryMessage) {
  ShowArgs args;
  args.show = (tmp_ / "missing.dmxshow").string();
  auto loaded = load_show(args, true, interfaces({}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), args.show + " is not a .dmxshow bundle directory");
  EXPECT_EQ(loaded.error().cause(), nullptr);
}

// stream selects a StreamingFrameSource and no_verify skips the checksum. Each of the four
// combinations logs its own line, with one decimal of seconds. Frame 2 must match the pattern
// either way.
TEST_F(LoadShowTest, FourWaysToLoadFrames) {
  const fs::path dir = write(three_surface_show());
  struct Case {
    bool stream;
    bool no_verify;
    std::string line;
  };
  const Case cases[] = {
      {false, false, R"(INFO  frames loaded and verified in [0-9]+\.[0-9] s)"},
      {false, true, R"(INFO  frames loaded \(unverified\) in [0-9]+\.[0-9] s)"},
      {true, false, R"(INFO  frames loaded and verified in [0-9]+\.[0-9] s \(streaming from disk\))"},
      {true, true, R"(INFO  frames loaded \(unverified\) in [0-9]+\.[0-9] s \(streaming from disk\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ShowArgs args = args_for(dir);
    args.bind = "";
    args.stream = c.stream;
    args.no_verify = c.no_verify;
    LogCapture capture;
    auto loaded = load_show(args, true, interfaces({}));
    ASSERT_TRUE(loaded) << loaded.error().full();
    ASSERT_NE(loaded->frames, nullptr);
    const bool streaming =
        dynamic_cast<dmxshow::StreamingFrameSource*>(loaded->frames.get()) != nullptr;
    EXPECT_EQ(streaming, c.stream);
    auto frame = loaded->frames->seek(2);
    ASSERT_TRUE(frame);
    const auto expected = dmxshow::testing::pattern_frame(2, 3);
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), expected.begin(), expected.end()));
    EXPECT_THAT(capture.lines().back(), MatchesRegex(c.line));
  }
}

// Verifying loads, streaming or not, report the checksum mismatch. That message quotes the
// checksum of the truncated bytes and the manifest's value. Unverified loads fail instead on the
// frame file's magic check, because the truncation removed the trailer.
TEST_F(LoadShowTest, FramesErrorsByWayOfLoading) {
  // A file cut short after export: the checksum catches it when verifying,
  // the frame source's own checks when not.
  BundleDescription desc = three_surface_show();
  desc.tamper.truncate_to = 60;
  desc.tamper.checksum_before_raw_edits = true;
  const auto written = dmxshow::testing::write_bundle(tmp_ / "cut", desc);
  const std::string actual = dmxshow::testing::checksum_hex(written.frames.bytes);
  const std::string checksum_message =
      "frames.bin checksum " + actual + " does not match the manifest (" +
      written.manifest.framesChecksum + "); the bundle is corrupt or incomplete";
  struct Case {
    bool stream;
    bool no_verify;
    std::string message;
  };
  const Case cases[] = {
      {false, false, checksum_message},
      {true, false, checksum_message},
      {false, true, "frames.bin has a bad magic"},  // the trailer is gone
      {true, true, "frames.bin has a bad magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ShowArgs args = args_for(written.dir);
    args.bind = "";
    args.stream = c.stream;
    args.no_verify = c.no_verify;
    auto loaded = load_show(args, true, interfaces({}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full(), c.message);
    EXPECT_EQ(loaded.error().cause(), nullptr);
  }
}

// frames.bin is removed after the bundle is written, to test when the load touches it.
TEST_F(LoadShowTest, MissingFramesFile) {
  const auto written = dmxshow::testing::write_bundle(tmp_ / "b", three_surface_show());
  fs::remove(written.frames_path());
  ShowArgs args = args_for(written.dir);
  args.bind = "";

  // Not needed: never touched, nothing logged about it.
  {
    LogCapture capture;
    // Frames are not requested, so the missing file is never opened and only "opened" is logged.
    auto loaded = load_show(args, false, interfaces({}));
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  // Read without verification: the context names the file, the cause the system error.
  args.no_verify = true;
  // An unverified load wraps the open failure as "cannot read <path>" and appends the system error
  // after ": ".
  auto loaded = load_show(args, true, interfaces({}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), "cannot read " + written.frames_path().string() +
                                       ": No such file or directory (os error 2)");
}

// The manifest checksum is made not to match. Saving happens before frames are loaded, so
// bindings.json keeps sky's mute even though the load then fails on the checksum.
TEST_F(LoadShowTest, SaveStaysWhenFramesFailLater) {
  BundleDescription desc = three_surface_show();
  desc.checksum_text = "0000000000000000";
  const fs::path dir = write(desc);
  ShowArgs args = args_for(dir);
  args.bind = "";
  args.mutes = {"sky"};
  args.save = true;
  auto loaded = load_show(args, true, interfaces({}));
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().full(), ::testing::StartsWith("frames.bin checksum "));
  EXPECT_EQ(read_text(dir / "bindings.json"),
            "{\n  \"surfaces\": {\n    \"sky\": {\n      \"enabled\": false\n    }\n  }\n}");
}

// A success value passes through unchanged. A failure is wrapped with "cannot read <path>" as its
// message, and full() appends ": " plus the cause's text. A path with a space is not quoted.
TEST(ContextCannotRead, PassesSuccessThroughAndWrapsFailure) {
  auto ok = context_cannot_read<int>("/x", 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto failed = context_cannot_read<int>("/srv/a b/frames.bin",
                                         std::unexpected(dmxshow::IoError::os(13)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot read /srv/a b/frames.bin");
  EXPECT_EQ(failed.error().full(), "cannot read /srv/a b/frames.bin: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vesk
