// The texts of `inspect` and `interfaces`: table padding by characters, the
// text and JSON reports, the frame dump and the interface listing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inspect.hpp"

namespace vesk {
namespace {

using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;

// enabled is false only when problem is exactly "muted". A problem such as "no target IP" leaves
// it true, which the JSON report shows as enabled plus a skipReason.
SurfacePlan plan(std::string id, std::string name, Protocol protocol, SacnAddressingMode mode,
                 std::vector<std::uint16_t> universes, std::string destination,
                 std::optional<std::string> problem, std::uint8_t priority) {
  SurfacePlan s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.protocol = protocol;
  s.sacnAddressingMode = mode;
  s.universes = std::move(universes);
  s.destination = std::move(destination);
  s.enabled = problem != "muted";
  s.problem = std::move(problem);
  s.sacnPriority = priority;
  return s;
}

/// Every kind of row: Art-Net, sACN unicast and multicast, muted, no target, non-ASCII name.
std::vector<SurfacePlan> mixed_plans() {
  // Universes 1, 2, 3, 4, 7, 9, 10 collapse into "1-4, 7, 9, 10" in the table.
  return {
      plan("front", "Front", Protocol::ArtNet, SacnAddressingMode::Unicast, {1, 2, 3, 4, 7, 9, 10},
           "192.0.2.7:6454", std::nullopt, 100),
      plan("buehne", "Bühne", Protocol::Sacn, SacnAddressingMode::Unicast, {5}, "192.0.2.8:5568",
           std::nullopt, 150),
      plan("sky", "Sky", Protocol::Sacn, SacnAddressingMode::Multicast, {}, "239.255.u.u multicast",
           std::nullopt, 100),
      plan("rear", "Rear", Protocol::Sacn, SacnAddressingMode::Multicast, {2}, "\u2014", "muted", 90),
      plan("side", "Side", Protocol::ArtNet, SacnAddressingMode::Multicast, {3}, "", "no target IP",
           7),
  };
}

// Each cell is padded to its width in characters, not bytes, then two spaces separate the columns
// and none follow the last. Cells longer than the width overflow unchanged: "long" in a width of 1
// is kept whole, and "def" as the last cell gets no padding.
TEST(FormatTableRow, PadsByCharactersAndNeverCuts) {
  const TableWidths widths{7, 8, 9, 11, 4, 6};
  EXPECT_EQ(format_table_row(widths, {"Bühne", "Art-Net", "1-3", "", "\u2014", "x"}),
            "Bühne    Art-Net   1-3                     \u2014     x     ");
  EXPECT_EQ(format_table_row({1, 1, 1, 1, 1, 1}, {"long", "é", "", "ab", "c", "def"}),
            "long  é     ab  c  def");
}

// Each column is as wide as its longest header or cell, counted in characters. Art-Net rows show
// "—" for priority, and the header dashes match the column width. The last column is padded to "no
// target IP" (12 characters), so "Status" and "active" carry trailing spaces. With no rows, the
// widths are the header lengths.
TEST(SurfaceTable, ColumnsLineUpByCharacters) {
  const std::string expected =
      "Surface  Protocol        Universes      Destination            Prio  Status      \n"
      "-------  --------------  -------------  ---------------------  ----  ------------\n"
      "Front    Art-Net         1-4, 7, 9, 10  192.0.2.7:6454         —     active      \n"
      "Bühne    sACN unicast    5              192.0.2.8:5568         150   active      \n"
      "Sky      sACN multicast                 239.255.u.u multicast  100   active      \n"
      "Rear     sACN multicast  2              —                      90    muted       \n"
      "Side     Art-Net         3                                     —     no target IP\n";
  EXPECT_EQ(format_surface_table(mixed_plans()), expected);
  EXPECT_EQ(format_surface_table({}),
            "Surface  Protocol  Universes  Destination  Prio  Status\n"
            "-------  --------  ---------  -----------  ----  ------\n");
}

dmxshow::ShowManifest manifest_for(std::vector<dmxshow::SurfaceBinding> surfaces,
                                   std::vector<dmxshow::UniverseSlot> slots) {
  dmxshow::ShowManifest m;
  m.formatVersion = 1;
  // Positional show fields: name, fps, frame count, duration in seconds, loop start, loop end and
  // keyframe interval, judged by the reports below.
  m.show = {"Gala — Nacht", 25, 3000, 120.0, 250, 3000, 10};
  m.framesFile = "frames.bin";
  m.framesChecksum = "0123456789ABCDEF";
  m.checksumAlgo = "fnv1a64";
  // universeCount is taken from the number of slots, so it always matches the universes list.
  m.universeCount = static_cast<std::uint16_t>(slots.size());
  m.universes = std::move(slots);
  m.surfaces = std::move(surfaces);
  return m;
}

// The third report option set to true prints "bindings.json present". The 120 s duration prints as
// 2:00, the loop is shown half-open, and the id list pairs each id with its display name in plan
// order.
TEST(TextReport, WholeReport) {
  const auto manifest = manifest_for({}, {{0, "front", 1}, {1, "rear", 2}});
  const std::string expected =
      "Show:       Gala — Nacht\n"
      "Bundle:     /srv/shows/gala.dmxshow\n"
      "Frames:     3000 @ 25 fps (2:00), loop [250, 3000)\n"
      "Universes:  2\n"
      "Checksum:   0123456789ABCDEF (fnv1a64)\n"
      "Interface:  192.0.2.2\n"
      "Bindings:   bindings.json present\n"
      "\n"
      "Surface  Protocol        Universes      Destination            Prio  Status      \n"
      "-------  --------------  -------------  ---------------------  ----  ------------\n"
      "Front    Art-Net         1-4, 7, 9, 10  192.0.2.7:6454         —     active      \n"
      "Bühne    sACN unicast    5              192.0.2.8:5568         150   active      \n"
      "Sky      sACN multicast                 239.255.u.u multicast  100   active      \n"
      "Rear     sACN multicast  2              —                      90    muted       \n"
      "Side     Art-Net         3                                     —     no target IP\n"
      "\n"
      "Surface ids (for --target etc.):\n"
      "  front  Front\n"
      "  buehne  Bühne\n"
      "  sky  Sky\n"
      "  rear  Rear\n"
      "  side  Side\n";
  EXPECT_EQ(format_text_report(manifest, mixed_plans(),
                               {"/srv/shows/gala.dmxshow", parse_ipv4("192.0.2.2"), true}),
            expected);
}

// With no bind address, "any (OS routing)" is printed, and a false bindings flag prints "manifest
// defaults". An empty plan list still prints the table header and the id heading.
TEST(TextReport, NoSurfacesNoBindNoBindings) {
  const auto manifest = manifest_for({}, {});
  const std::string report = format_text_report(manifest, {}, {"b", std::nullopt, false});
  EXPECT_NE(report.find("Universes:  0\n"), std::string::npos);
  EXPECT_NE(report.find("Interface:  any (OS routing)\n"), std::string::npos);
  EXPECT_NE(report.find("Bindings:   manifest defaults\n"), std::string::npos);
  const std::string tail =
      "\n"
      "Surface  Protocol  Universes  Destination  Prio  Status\n"
      "-------  --------  ---------  -----------  ----  ------\n"
      "\n"
      "Surface ids (for --target etc.):\n";
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
}

// Seconds are rounded half away from zero, so 59.5 gives 1:00, and hours appear only from 3600:
// 3599.5 rounds to 3600 and gives 1:00:00, and 100000 s is 27 h 46 min 40 s. Negative and NaN
// durations both print 0:00.
TEST(TextReport, DurationRoundsHalfAwayFromZero) {
  struct Case {
    double seconds;
    std::string text;
  };
  const Case cases[] = {{0, "0:00"},        {59.4, "0:59"},       {59.5, "1:00"},
                        {3599.4, "59:59"},  {3599.5, "1:00:00"},  {100000, "27:46:40"},
                        {-5, "0:00"},       {std::nan(""), "0:00"}};
  for (const Case& c : cases) {
    auto manifest = manifest_for({}, {});
    manifest.show.durationS = c.seconds;
    const std::string report = format_text_report(manifest, {}, {"b", std::nullopt, false});
    EXPECT_NE(report.find("Frames:     3000 @ 25 fps (" + c.text + "), loop [250, 3000)\n"),
              std::string::npos)
        << c.seconds;
  }
}

// Keys are sorted alphabetically at every level, with two-space indents. Quotes are escaped,
// non-ASCII text is kept as is, and the tab in targetIp is written as \t. The plan's problem
// appears as skipReason. Manifest surfaces and planned surfaces are listed separately.
TEST(JsonReport, WholeDocumentWithSortedKeys) {
  dmxshow::SurfaceBinding a{"a", "Ä \"q\"", Protocol::ArtNet, "192.0.2.7",
                            SacnAddressingMode::Multicast, 100, {7}};
  auto manifest = manifest_for({a}, {{0, "a", 7}});
  manifest.show = {"Mini", 25, 50, 2.0, 0, 50, 10};
  std::vector<SurfacePlan> plans = {plan("a", "Ä \"q\"", Protocol::ArtNet,
                                         SacnAddressingMode::Multicast, {7}, "", "no target IP", 100)};
  plans[0].targetIp = " \t";
  const std::string expected = R"({
  "bindInterface": "192.0.2.2",
  "bundle": "shows/mini",
  "manifest": {
    "checksumAlgo": "fnv1a64",
    "formatVersion": 1,
    "framesChecksum": "0123456789ABCDEF",
    "framesFile": "frames.bin",
    "show": {
      "durationS": 2.0,
      "fps": 25,
      "frameCount": 50,
      "keyframeInterval": 10,
      "loopEndFrame": 50,
      "loopStartFrame": 0,
      "name": "Mini"
    },
    "surfaces": [
      {
        "id": "a",
        "name": "Ä \"q\"",
        "protocol": "artnet",
        "sacnAddressingMode": "multicast",
        "sacnPriority": 100,
        "targetIp": "192.0.2.7",
        "universes": [
          7
        ]
      }
    ],
    "universeCount": 1,
    "universes": [
      {
        "index": 0,
        "surfaceId": "a",
        "universe": 7
      }
    ]
  },
  "surfaces": [
    {
      "destination": "",
      "enabled": true,
      "id": "a",
      "name": "Ä \"q\"",
      "protocol": "artnet",
      "sacnAddressingMode": "multicast",
      "sacnPriority": 100,
      "skipReason": "no target IP",
      "targetIp": " \t",
      "universes": [
        7
      ]
    }
  ]
}
)";
  EXPECT_EQ(format_json_report(manifest, plans, "shows/mini", parse_ipv4("192.0.2.2")), expected);
}

TEST(JsonReport, EmptyTablesAndNullBind) {
  const std::string text = format_json_report(manifest_for({}, {}), {}, "b", std::nullopt);
  // A missing bind address is written as JSON null.
  EXPECT_NE(text.find("  \"bindInterface\": null,\n"), std::string::npos);
  // Empty arrays are written as [] on the same line as their key.
  EXPECT_NE(text.find("    \"surfaces\": [],\n    \"universeCount\": 0,\n    \"universes\": []\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"surfaces\": []\n}\n"), std::string::npos);
}

// durationS is printed with the shortest digits that round-trip, always with a decimal point and
// never in exponent form, so 1e21 is written in full and 1e-7 as 0.0000001.
TEST(JsonReport, DurationIsTheShortestRoundTripText) {
  struct Case {
    double seconds;
    std::string text;
  };
  const Case cases[] = {
      {120.0, "120.0"},  {0.1, "0.1"},         {59.5, "59.5"}, {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"}, {1.0 / 3.0, "0.3333333333333333"}, {0.0, "0.0"},
  };
  for (const Case& c : cases) {
    auto manifest = manifest_for({}, {});
    manifest.show.durationS = c.seconds;
    const std::string text = format_json_report(manifest, {}, "b", std::nullopt);
    EXPECT_NE(text.find("      \"durationS\": " + c.text + ",\n"), std::string::npos)
        << c.seconds << "\n"
        << text;
  }
}

// Each slot's surface name is found through its surfaceId, and "?" is shown when none matches
// ("zz"). Channels are printed up to the last non-zero one, 24 per row, each four characters wide;
// a slot that is all zero prints a single 0. Slot 2 reaches channel 512, which is 21 full rows
// (504 channels) plus 8.
TEST(FrameDump, SummaryAndRowsOfTwentyFour) {
  dmxshow::SurfaceBinding alpha{"a", "Alpha", Protocol::ArtNet, "", SacnAddressingMode::Multicast,
                                100, {}};
  const auto manifest = manifest_for({alpha}, {{0, "a", 1}, {1, "zz", 2}, {2, "a", 300}});
  std::vector<std::uint8_t> buffers(3 * 512, 0);
  buffers[2] = 255;              // slot 0, channel 3
  buffers[2 * 512 + 511] = 1;    // slot 2, channel 512

  std::string zero_row = "   ";
  for (int i = 0; i < 24; ++i) zero_row += "   0";
  std::string expected =
      "\nFrame 7:\n"
      "  slot 0 → universe 1 (Alpha): 1 non-zero channels, last used channel 3\n"
      "      0   0 255\n"
      "  slot 1 → universe 2 (?): 0 non-zero channels, last used channel 0\n"
      "      0\n"
      "  slot 2 → universe 300 (Alpha): 1 non-zero channels, last used channel 512\n";
  for (int r = 0; r < 21; ++r) expected += zero_row + "\n";
  expected += "      0   0   0   0   0   0   0   1\n";
  EXPECT_EQ(format_frame_dump(7, manifest, buffers), expected);

  // Only as many slots as there are buffers.
  EXPECT_EQ(format_frame_dump(0, manifest, std::span(buffers).first(512)),
            "\nFrame 0:\n"
            "  slot 0 → universe 1 (Alpha): 1 non-zero channels, last used channel 3\n"
            "      0   0 255\n");
}

// The prefix length is the number of set bits in the mask. Names are padded to 12 characters and
// addresses to 16, each followed by one space. A 16-character name is not cut and gets just one
// space. "wlän0" is padded by characters. An empty list prints a notice instead.
TEST(Interfaces, OneLinePerAddressPaddedByCharacters) {
  // Dereferences the parse result directly, which relies on every literal below being a valid
  // address.
  auto ip = [](const char* text) { return *parse_ipv4(text); };
  const std::vector<LocalInterface> list = {
      {"eth0", ip("192.168.1.20"), ip("255.255.255.0")},
      {"eth0", ip("192.168.1.21"), ip("255.255.0.0")},
      {"enx00e04c6800012", ip("192.0.2.200"), ip("0.0.0.0")},
      {"wlän0", ip("10.1.2.3"), ip("255.255.255.255")},
  };
  EXPECT_EQ(format_interfaces(list),
            "eth0         192.168.1.20     /24\n"
            "eth0         192.168.1.21     /16\n"
            "enx00e04c6800012 192.0.2.200      /0\n"
            "wlän0        10.1.2.3         /32\n");
  EXPECT_EQ(format_interfaces({}), "No IPv4 interfaces found.\n");
}

}  // namespace
}  // namespace vesk
