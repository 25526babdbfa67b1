// The real binary's `inspect` and `interfaces`: whole stdout, stderr lines
// without their time stamps, exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <bundle_writer.hpp>
#include <process.hpp>

namespace {

namespace fs = std::filesystem;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;
using dmxshow::SurfaceBinding;
using dmxshow::testing::BundleDescription;
using dmxshow::testing::TempDir;
using vesk::testing::ProcessResult;
using vesk::testing::RunOptions;
using ::testing::ElementsAre;

ProcessResult run_player(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), VESK_PLAYER_BIN);
  return vesk::testing::run_process(args, options);
}

/// The stderr lines without the "HH:MM:SS " time stamp.
std::vector<std::string> log_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
  // A line that lacks the stamp fails the test but is still cut by nine characters, so the
  // remaining lines still compare in place. Empty stderr gives an empty list.
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // Nine characters is the fixed "HH:MM:SS " prefix: two digits, colon, two digits, colon, two
    // digits and a space.
    lines.push_back(line.substr(9));
  }
  return lines;
}

// Builds a SurfaceBinding by position, so the parameter order must follow its member order: id,
// name, protocol, target IP, sACN addressing mode, sACN priority, universes.
SurfaceBinding surface(std::string id, std::string name, Protocol protocol, std::string target,
                       SacnAddressingMode mode, std::uint8_t priority,
                       std::vector<std::uint16_t> universes) {
  return {std::move(id), std::move(name), protocol, std::move(target), mode, priority,
          std::move(universes)};
}

/// Every kind of surface: Art-Net, sACN unicast and multicast, no target, an
/// invalid target, one to be muted; non-ASCII names.
BundleDescription mixed_show() {
  // The report below shows 7 universes and 10 frames for this show. The fps and universe table set
  // next replace what simple chose.
  BundleDescription desc = BundleDescription::simple(7, 10);
  desc.name = "Tournée";
  desc.fps = 25;
  // Each entry is {slot index, surface id, universe number}, the same three fields the JSON report
  // lists as index, surfaceId and universe.
  desc.universes = {{0, "front", 1}, {1, "front", 2}, {2, "rear", 3}, {3, "sky", 4},
                    {4, "sky", 5},   {5, "sky", 6},   {6, "side", 7}};
  // One surface per report case: Art-Net with a target, sACN unicast, sACN multicast with no
  // target (sent to the group), Art-Net with no target (skipped), a host name that is not an IP
  // literal (skipped), and "spare", which the test mutes. The last two have no universes, so their
  // Universes cells are empty.
  desc.surfaces = {
      surface("front", "Front", Protocol::ArtNet, "127.0.0.1", SacnAddressingMode::Multicast, 100, {1, 2}),
      surface("rear", "Rückwand", Protocol::Sacn, "127.0.0.2", SacnAddressingMode::Unicast, 150, {3}),
      surface("sky", "Himmel ☁", Protocol::Sacn, "", SacnAddressingMode::Multicast, 100, {4, 5, 6}),
      surface("side", "Side", Protocol::ArtNet, "", SacnAddressingMode::Multicast, 100, {7}),
      surface("local", "Local", Protocol::ArtNet, "localhost", SacnAddressingMode::Unicast, 100, {}),
      surface("spare", "Spare", Protocol::Sacn, "127.0.0.9", SacnAddressingMode::Multicast, 90, {}),
  };
  return desc;
}

/// Two universes on one Art-Net surface and one sACN surface, 4 frames at 4 fps.
BundleDescription small_show() {
  BundleDescription desc = BundleDescription::simple(2, 4);
  desc.name = "Mini";
  desc.fps = 4;
  desc.universes = {{0, "a", 1}, {1, "b", 2}};
  desc.surfaces = {
      surface("a", "Alpha", Protocol::ArtNet, "127.0.0.1", SacnAddressingMode::Multicast, 100, {1}),
      surface("b", "Beta", Protocol::Sacn, "127.0.0.3", SacnAddressingMode::Unicast, 120, {2}),
  };
  return desc;
}

// Logged when --bind names 127.0.0.1. It comes after the per-surface warnings, as the first test
// shows.
const std::string BIND_WARNING =
    "WARN  bind address 127.0.0.1 is not on any local interface right now; binding anyway";

// The 10 frames at 25 fps last 0.4 s, which shows as "0:00". Columns are padded to their widest
// cell by characters, not bytes: "Rückwand" and "Himmel ☁" take 8 columns each. The last column
// keeps its trailing spaces. Consecutive universes 4, 5, 6 collapse to "4-6". Art-Net priority
// shows as "—". A muted surface's destination shows as "—" even though it has a target IP.
TEST(E2eInspect, TextReportOfEveryKindOfSurface) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "tour.dmxshow", mixed_show());
  const auto result = run_player(
      {"inspect", written.dir.string(), "--bind", "127.0.0.1", "--mute", "spare"});
  // ASSERT stops the test here, so the comparisons below never run on a failed start. The failure
  // message shows stderr.
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string expected =
      "Show:       Tournée\n"
      "Bundle:     " + fs::canonical(written.dir).string() + "\n"
      "Frames:     10 @ 25 fps (0:00), loop [0, 10)\n"
      "Universes:  7\n"
      "Checksum:   " + written.manifest.framesChecksum + " (fnv1a64)\n"
      "Interface:  127.0.0.1\n"
      "Bindings:   manifest defaults\n"
      "\n"
      "Surface   Protocol        Universes  Destination            Prio  Status                \n"
      "--------  --------------  ---------  ---------------------  ----  ----------------------\n"
      "Front     Art-Net         1, 2       127.0.0.1:6454         —     active                \n"
      "Rückwand  sACN unicast    3          127.0.0.2:5568         150   active                \n"
      "Himmel ☁  sACN multicast  4-6        239.255.u.u multicast  100   active                \n"
      "Side      Art-Net         7                                 —     no target IP          \n"
      "Local     Art-Net                    localhost              —     invalid IP 'localhost'\n"
      "Spare     sACN multicast             —                      90    muted                 \n"
      "\n"
      "Surface ids (for --target etc.):\n"
      "  front  Front\n"
      "  rear  Rückwand\n"
      "  sky  Himmel ☁\n"
      "  side  Side\n"
      "  local  Local\n"
      "  spare  Spare\n";
  EXPECT_EQ(result.out, expected);
  // The order is the opened line, then one skip warning per skipped surface in manifest order,
  // then the bind warning.
  EXPECT_THAT(log_lines(result.err),
              ElementsAre("INFO  opened 'Tournée': 10 frames @ 25 fps, 7 universes, 6 surfaces",
                          "WARN  surface 'Side' is skipped: no target IP",
                          "WARN  surface 'Local' is skipped: invalid IP 'localhost'",
                          "WARN  surface 'Spare' is skipped: muted", BIND_WARNING));
}

// --bind "" leaves the interface unset (null), and "a=" empties surface a's target, so it is
// skipped as "no target IP". --mute accepts the surface name "Beta" as well as an id such as
// "spare". Keys come out sorted. "manifest" keeps the file's values, while the top-level
// "surfaces" holds the bindings after the overrides. The duration is 4 frames / 4 fps = 1.0 s.
TEST(E2eInspect, JsonReportWithRelativePathAndOverrides) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini.dmxshow", small_show());
  RunOptions options;
  // The child runs in the temporary directory, so the relative bundle path resolves there and the
  // JSON echoes it unchanged.
  options.cwd = tmp.path().string();
  const auto result = run_player(
      {"inspect", "mini.dmxshow", "--json", "--bind", "", "--target", "a=", "--mute", "Beta"},
      options);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string expected = R"({
  "bindInterface": null,
  "bundle": "mini.dmxshow",
  "manifest": {
    "checksumAlgo": "fnv1a64",
    "formatVersion": 1,
    "framesChecksum": ")" + written.manifest.framesChecksum + R"(",
    "framesFile": "frames.bin",
    "show": {
      "durationS": 1.0,
      "fps": 4,
      "frameCount": 4,
      "keyframeInterval": 10,
      "loopEndFrame": 4,
      "loopStartFrame": 0,
      "name": "Mini"
    },
    "surfaces": [
      {
        "id": "a",
        "name": "Alpha",
        "protocol": "artnet",
        "sacnAddressingMode": "multicast",
        "sacnPriority": 100,
        "targetIp": "127.0.0.1",
        "universes": [
          1
        ]
      },
      {
        "id": "b",
        "name": "Beta",
        "protocol": "sacn",
        "sacnAddressingMode": "unicast",
        "sacnPriority": 120,
        "targetIp": "127.0.0.3",
        "universes": [
          2
        ]
      }
    ],
    "universeCount": 2,
    "universes": [
      {
        "index": 0,
        "surfaceId": "a",
        "universe": 1
      },
      {
        "index": 1,
        "surfaceId": "b",
        "universe": 2
      }
    ]
  },
  "surfaces": [
    {
      "destination": "",
      "enabled": true,
      "id": "a",
      "name": "Alpha",
      "protocol": "artnet",
      "sacnAddressingMode": "multicast",
      "sacnPriority": 100,
      "skipReason": "no target IP",
      "targetIp": "",
      "universes": [
        1
      ]
    },
    {
      "destination": "—",
      "enabled": false,
      "id": "b",
      "name": "Beta",
      "protocol": "sacn",
      "sacnAddressingMode": "unicast",
      "sacnPriority": 120,
      "skipReason": "muted",
      "targetIp": "127.0.0.3",
      "universes": [
        2
      ]
    }
  ]
}
)";
  // With both surfaces skipped, one more warning says that nothing will be sent.
  EXPECT_EQ(result.out, expected);
  EXPECT_THAT(log_lines(result.err),
              ElementsAre("INFO  opened 'Mini': 4 frames @ 4 fps, 2 universes, 2 surfaces",
                          "WARN  surface 'Alpha' is skipped: no target IP",
                          "WARN  surface 'Beta' is skipped: muted",
                          "WARN  no surface has a usable destination; nothing will be sent"));
}

TEST(E2eInspect, BundleLineIsCanonicalWhileJsonKeepsThePathAsGiven) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini.dmxshow", small_show());
  // The link target is relative, so it resolves against the link's own directory, tmp.
  fs::create_directory_symlink("mini.dmxshow", tmp / "link");
  RunOptions options;
  options.cwd = tmp.path().string();
  const auto text = run_player({"inspect", "link", "--bind", ""}, options);
  ASSERT_EQ(text.status, 0) << text.err;
  // The text report resolves the symlink to the canonical bundle directory.
  EXPECT_NE(text.out.find("\nBundle:     " + fs::canonical(written.dir).string() + "\n"),
            std::string::npos)
      << text.out;
  // A path to the manifest file is accepted too. The JSON then reports the bundle as "link", the
  // directory as given, not the canonical path.
  const auto json = run_player({"inspect", "link/manifest.json", "--bind", "", "--json"}, options);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\n  \"bundle\": \"link\",\n"), std::string::npos) << json.out;
}

// A report without --frame, or with --no-verify, never checks the checksum and so succeeds. Only
// verified frame loading fails.
TEST(E2eInspect, BadChecksumMattersOnlyWhenFramesAreVerified) {
  TempDir tmp;
  BundleDescription desc = small_show();
  // Any text that differs from the real checksum will do. The error echoes it in lowercase.
  desc.checksum_text = "00000000000000AA";
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", desc);
  const std::string dir = written.dir.string();
  EXPECT_EQ(run_player({"inspect", dir, "--bind", ""}).status, 0);
  EXPECT_EQ(run_player({"inspect", dir, "--bind", "", "--frame", "2", "--no-verify"}).status, 0);

  // An empty string stands for the default mode. *stream is false only for it, so no flag is
  // added.
  for (const char* stream : {"", "--stream"}) {
    std::vector<std::string> args = {"inspect", dir, "--bind", "", "--frame", "2"};
    if (*stream) args.push_back(stream);
    const auto result = run_player(args);
    EXPECT_EQ(result.status, 1);
    // Verification fails before any of the report reaches stdout.
    EXPECT_EQ(result.out, "");
    const auto lines = log_lines(result.err);
    // Two lines: the opened line, then the checksum error.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ERROR frames.bin checksum " + written.frames.checksum +
                            " does not match the manifest (00000000000000aa); the bundle is "
                            "corrupt or incomplete");
  }
}

// The dump of frame 2 of small_show: one header per slot, with its universe, surface name,
// non-zero count and last used channel, then the values up to that channel.
const std::string MINI_DUMP_FRAME_2 =
    "\n"
    "Frame 2:\n"
    "  slot 0 → universe 1 (Alpha): 16 non-zero channels, last used channel 16\n"
    "      2   3   4   5   6   7   8   9  10  11  12  13  14  15  16  17\n"
    "  slot 1 → universe 2 (Beta): 16 non-zero channels, last used channel 16\n"
    "      5   6   7   8   9  10  11  12  13  14  15  16  17  18  19  20\n";

// The dump comes after the surface-id list, separated by one blank line. The load line says
// "(streaming from disk)" only with --stream.
TEST(E2eInspect, FrameDumpAfterEitherReport) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", small_show());
  for (const bool stream : {false, true}) {
    std::vector<std::string> args = {"inspect", written.dir.string(), "--bind", "", "--frame", "2"};
    if (stream) args.push_back("--stream");
    const auto text = run_player(args);
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_GT(text.out.size(), MINI_DUMP_FRAME_2.size());
    // Compares the tail of stdout, so the report above it is not rechecked here.
    EXPECT_EQ(text.out.substr(text.out.size() - MINI_DUMP_FRAME_2.size()), MINI_DUMP_FRAME_2);
    EXPECT_NE(text.out.find("\n  b  Beta\n\nFrame 2:\n"), std::string::npos) << text.out;
    const auto lines = log_lines(text.err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              stream ? R"(INFO  frames loaded and verified in [0-9]+\.[0-9] s \(streaming from disk\))"
                                     : R"(INFO  frames loaded and verified in [0-9]+\.[0-9] s)"));
  }

  const auto json = run_player({"inspect", written.dir.string(), "--bind", "", "--json", "--frame", "2"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The extra 2 characters are the "}\n" that closes the JSON, so the dump follows the JSON
  // directly.
  EXPECT_EQ(json.out.substr(json.out.size() - MINI_DUMP_FRAME_2.size() - 2), "}\n" + MINI_DUMP_FRAME_2);
}

TEST(E2eInspect, FrameOutOfRangeFailsAfterTheReport) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", small_show());
  // The show has 4 frames, so 3 is the last valid index.
  const auto ok = run_player({"inspect", written.dir.string(), "--bind", "", "--frame", "3"});
  ASSERT_EQ(ok.status, 0) << ok.err;

  const auto past = run_player({"inspect", written.dir.string(), "--bind", "", "--frame", "4"});
  EXPECT_EQ(past.status, 1);
  const auto report = run_player({"inspect", written.dir.string(), "--bind", ""});
  // Unlike the checksum and missing-file failures, this check fails only after the full report has
  // been printed.
  EXPECT_EQ(past.out, report.out);  // the whole report, and nothing of the dump
  const auto lines = log_lines(past.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR frame 4 is past the end of the show");
}

TEST(E2eInspect, EmptySurfaceTable) {
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(0, 2);
  desc.name = "Leer";
  desc.surfaces.clear();
  const auto written = dmxshow::testing::write_bundle(tmp / "empty", desc);
  const auto result = run_player({"inspect", written.dir.string(), "--bind", "0.0.0.0"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Show:       Leer\n"
            "Bundle:     " + fs::canonical(written.dir).string() + "\n"
            "Frames:     2 @ 30 fps (0:00), loop [0, 2)\n"
            "Universes:  0\n"
            "Checksum:   " + written.manifest.framesChecksum + " (fnv1a64)\n"
            "Interface:  any (OS routing)\n"
            "Bindings:   manifest defaults\n"
            "\n"
            "Surface  Protocol  Universes  Destination  Prio  Status\n"
            "-------  --------  ---------  -----------  ----  ------\n"
            "\n"
            "Surface ids (for --target etc.):\n");
  EXPECT_THAT(log_lines(result.err),
              ElementsAre("INFO  opened 'Leer': 2 frames @ 30 fps, 0 universes, 0 surfaces",
                          "WARN  no surface has a usable destination; nothing will be sent"));

  const auto json = run_player({"inspect", written.dir.string(), "--bind", "", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Empty arrays print inline as "[]". The manifest's "surfaces" is followed by a comma, and the
  // top-level one closes the object.
  EXPECT_NE(json.out.find("    \"surfaces\": [],\n"), std::string::npos);
  EXPECT_NE(json.out.find("    \"universes\": []\n"), std::string::npos);
  EXPECT_NE(json.out.find("\n  \"surfaces\": []\n}\n"), std::string::npos);
}

// The saved overrides already count in this run's report: "bindings.json present", and Beta's
// priority 7.
TEST(E2eInspect, SaveThenReportsBindingsPresent) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", small_show());
  const auto result = run_player(
      {"inspect", written.dir.string(), "--bind", "127.0.0.1", "--priority", "Beta=+7", "--save"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Interface:  127.0.0.1\nBindings:   bindings.json present\n"),
            std::string::npos);
  // Column widths fit this show's shorter cells, unlike the mixed show's table.
  EXPECT_NE(result.out.find("Beta     sACN unicast  2          127.0.0.3:5568  7     active"),
            std::string::npos)
      << result.out;
  const auto saved = dmxshow::testing::read_file_bytes(written.dir / "bindings.json");
  // Only the overrides are saved: surfaces first, then bindInterface, unsorted, with no trailing
  // newline.
  EXPECT_EQ(std::string(saved.begin(), saved.end()),
            "{\n  \"surfaces\": {\n    \"b\": {\n      \"sacnPriority\": 7\n    }\n  },\n"
            "  \"bindInterface\": \"127.0.0.1\"\n}");
  EXPECT_THAT(log_lines(result.err),
              ElementsAre("INFO  opened 'Mini': 4 frames @ 4 fps, 2 universes, 2 surfaces",
                          BIND_WARNING,
                          "INFO  saved " + (written.dir / "bindings.json").string()));
}

TEST(E2eInspect, MissingFramesFileMattersOnlyWithFrame) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", small_show());
  // The frames file goes, and the manifest stays.
  fs::remove(written.frames_path());
  // A plain report never opens the frames file.
  EXPECT_EQ(run_player({"inspect", written.dir.string(), "--bind", ""}).status, 0);

  const auto result = run_player({"inspect", written.dir.string(), "--bind", "", "--frame", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const auto lines = log_lines(result.err);
  ASSERT_FALSE(lines.empty());
  // The OS error text and its number are appended to the path that could not be read.
  EXPECT_EQ(lines.back(), "ERROR cannot read " + written.frames_path().string() +
                              ": No such file or directory (os error 2)");
}

// Each failure exits with status 1, prints nothing to stdout, and ends with a single ERROR line.
TEST(E2eInspect, ErrorsEndWithOneFinalLine) {
  TempDir tmp;
  const auto written = dmxshow::testing::write_bundle(tmp / "mini", small_show());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::string opened = "INFO  opened 'Mini': 4 frames @ 4 fps, 2 universes, 2 surfaces";
  const std::string dir = written.dir.string();
  // A path that is no bundle fails before the opened line. Option errors come after it, since
  // resolving them needs the show's surfaces. "a= 201" is echoed as typed, and priorities must be
  // in 0..200.
  const Case cases[] = {
      {{"inspect", (tmp / "nothing-here").string()},
       {"ERROR " + (tmp / "nothing-here").string() + " is not a .dmxshow bundle directory"}},
      {{"inspect", dir, "--priority", "a= 201"},
       {opened, "ERROR --priority a= 201: priority must be 0..200"}},
      {{"inspect", dir, "--protocol", "Alpha=dmx"},
       {opened, "ERROR unknown protocol 'dmx' (expected artnet or sacn)"}},
      {{"inspect", dir, "--mute", "gamma"},
       {opened, "ERROR no surface 'gamma' in this show (surfaces: Alpha, Beta)"}},
  };
  for (const Case& c : cases) {
    const auto result = run_player(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(log_lines(result.err), c.lines);
  }

  // The known interfaces are the machine's: only the start of the line is fixed.
  const auto bad_bind = run_player({"inspect", dir, "--bind", " no-such-if0 "});
  // The interface name in the message is trimmed of the spaces given around it.
  EXPECT_EQ(bad_bind.status, 1);
  EXPECT_EQ(bad_bind.out, "");
  const auto lines = log_lines(bad_bind.err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR no interface named 'no-such-if0' (known: "));
}

// stderr stays empty. A machine with no non-loopback IPv4 address gets the single fallback line,
// which the test accepts.
TEST(E2eInterfaces, ListsNonLoopbackAddresses) {
  const auto result = run_player({"interfaces"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  if (result.out == "No IPv4 interfaces found.\n") return;
  std::istringstream in(result.out);
  // Group 1 is a name padded to 12 columns, or a longer name with no padding. Group 2 is the
  // dotted address plus padding. A space and a /prefix length end the line.
  const std::regex line_format(R"(^(\S.{11}|\S{12,}) (\d{1,3}(\.\d{1,3}){3} *) /\d{1,2}$)");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_format)) << line;
    // At least 16 characters shows that the address column is padded to 16.
    EXPECT_GE(m[2].length(), 16) << line;
    // rfind at position 0 tests for a prefix: no address may start with "127.".
    EXPECT_NE(m[2].str().rfind("127.", 0), 0u) << line;
  }
  // At least one line, or the output would have been the fallback text. The check on the last
  // character catches a final line without a newline, which getline would accept silently.
  EXPECT_GT(count, 0);
  EXPECT_EQ(result.out.back(), '\n');
}

}  // namespace
