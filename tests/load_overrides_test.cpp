// Command-line overrides of surfaces: splitting, finding the surface, reading
// the values, and the fixed order in which the kinds apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overrides.hpp"

namespace vesk {
namespace {

using dmxshow::LiveSurface;
using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;

LiveSurface surface(std::string id, std::string name) {
  LiveSurface s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.targetIp = "10.0.0.1";
  s.protocol = Protocol::ArtNet;
  s.sacnAddressingMode = SacnAddressingMode::Unicast;
  s.sacnPriority = 100;
  return s;
}

/// A show whose ids and names overlap on purpose.
std::vector<LiveSurface> show_surfaces() {
  // The tests refer to surfaces by their position in this list. Reordering it changes every
  // expected index and every "surfaces: ..." list in the error messages.
  return {
      surface("front", "Stage"),   // 0
      surface("Stage", "Balcony"), // 1: its id equals surface 0's name
      surface("w1", "Wall"),       // 2
      surface("w2", "WALL"),       // 3: same name as 2 but for case
      surface("a=b", "x=y"),       // 4: unreachable by SURFACE=VALUE options
      surface("b1", "Bühne"),      // 5
  };
}

// The reference is trimmed, including non-ASCII white space such as U+00A0 and U+3000. The value
// is kept exactly as typed. The split is at the first '=', so "A=1=2" gives reference "A" and
// value "1=2", and "A=" gives an empty value.
TEST(SplitOverride, SplitsAtFirstEqualsAndTrimsOnlyTheReference) {
  struct Case {
    std::string arg;
    std::string reference;
    std::string value;
  };
  const Case cases[] = {
      {"A=10.0.0.5", "A", "10.0.0.5"},
      {"  A \t= 10.0.0.5 ", "A", " 10.0.0.5 "},
      {"A=1=2", "A", "1=2"},
      {"A=", "A", ""},
      {"\u00a0Stage\u3000=x", "Stage", "x"},  // Unicode white space around the reference
  };
  for (const Case& c : cases) {
    // The option name only feeds the error text, so any name works when the split succeeds.
    auto parts = split_override(c.arg, "--target");
    ASSERT_TRUE(parts) << c.arg;
    EXPECT_EQ(parts->reference, c.reference) << c.arg;
    EXPECT_EQ(parts->value, c.value) << c.arg;
  }
}

// A reference that is empty after trimming fails just like a missing '='. For example, "  =sacn"
// is rejected. The message repeats the option and the argument exactly as typed.
TEST(SplitOverride, RejectsMissingEqualsOrEmptyReference) {
  struct Case {
    std::string arg;
    std::string option;
  };
  const Case cases[] = {
      {"10.0.0.5", "--target"}, {"=10.0.0.5", "--target"}, {"  =sacn", "--protocol"},
      {"", "--priority"},
  };
  for (const Case& c : cases) {
    auto parts = split_override(c.arg, c.option);
    ASSERT_FALSE(parts) << c.arg;
    EXPECT_EQ(parts.error().full(), c.option + " " + c.arg + ": expected SURFACE=VALUE");
  }
}

// Ids are tried first and compared exactly. Only when no id matches is a name tried, with ASCII
// case folded, and the name must match exactly one surface. The reference is trimmed before either
// comparison.
TEST(ResolveSurface, IdFirstThenUniqueNameIgnoringAsciiCase) {
  const auto surfaces = show_surfaces();
  struct Case {
    std::string reference;
    std::size_t index;
  };
  const Case cases[] = {
      {"front", 0},
      {"Stage", 1},      // the id of surface 1 wins over the name of surface 0
      {"stage", 0},      // no id matches: the name, case ignored
      {"  balcony\t", 1},
      {"w2", 3},         // ids still reach ambiguous names
      {"a=b", 4},
      {"BüHNE", 5},      // ASCII letters fold; ü matches byte for byte
  };
  for (const Case& c : cases) {
    auto found = resolve_surface(surfaces, c.reference);
    ASSERT_TRUE(found) << c.reference << ": " << found.error().full();
    EXPECT_EQ(*found, c.index) << c.reference;
  }
}

// Error messages quote the trimmed reference, so " wall " becomes 'wall'. The unknown-surface
// message lists every name in show order, joined by ", ". "FRONT" fails because ids are not
// case-folded, and "BÜHNE" fails because only ASCII letters fold. Neither error carries a cause.
TEST(ResolveSurface, ReportsAmbiguousAndUnknownReferences) {
  const auto surfaces = show_surfaces();
  struct Case {
    std::string reference;
    std::string message;
  };
  const std::string names = "Stage, Balcony, Wall, WALL, x=y, Bühne";
  const Case cases[] = {
      {" wall ", "surface name 'wall' is ambiguous; use its id (see `inspect`)"},
      {"FRONT", "no surface 'FRONT' in this show (surfaces: " + names + ")"},
      {"BÜHNE", "no surface 'BÜHNE' in this show (surfaces: " + names + ")"},
      {"Stag", "no surface 'Stag' in this show (surfaces: " + names + ")"},
  };
  for (const Case& c : cases) {
    auto found = resolve_surface(surfaces, c.reference);
    ASSERT_FALSE(found) << c.reference;
    EXPECT_EQ(found.error().full(), c.message);
    EXPECT_EQ(found.error().cause(), nullptr);
  }
  // With no surfaces the name list is simply empty, which leaves "(surfaces: )".
  auto none = resolve_surface({}, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "no surface 'x' in this show (surfaces: )");
}

// The protocol word is trimmed and read case-insensitively, and "e1.31" and "Art-Net" are accepted
// as aliases. An optional ":mode" follows, with each side trimmed separately. Without a mode the
// choice holds nullopt, so the surface's existing mode is left alone.
TEST(ProtocolValue, ReadsProtocolAndOptionalMode) {
  struct Case {
    std::string value;
    ProtocolChoice choice;
  };
  const Case cases[] = {
      {"sacn", {Protocol::Sacn, std::nullopt}},
      {" SACN ", {Protocol::Sacn, std::nullopt}},
      {"e1.31", {Protocol::Sacn, std::nullopt}},
      {"artnet", {Protocol::ArtNet, std::nullopt}},
      {"Art-Net", {Protocol::ArtNet, std::nullopt}},
      {"E1.31:Multicast", {Protocol::Sacn, SacnAddressingMode::Multicast}},
      {" sacn : unicast ", {Protocol::Sacn, SacnAddressingMode::Unicast}},
  };
  for (const Case& c : cases) {
    auto choice = parse_protocol_value(c.value);
    ASSERT_TRUE(choice) << c.value << ": " << choice.error().full();
    EXPECT_EQ(*choice, c.choice) << c.value;
  }
}

// Only the first ':' splits, so "sacn:unicast:x" has the mode "unicast:x". The protocol part is
// judged first and quoted lowercased and trimmed. Any colon after artnet is rejected, even an
// empty mode, and that message quotes the whole trimmed value in its typed case. A bad mode is
// quoted lowercased and trimmed.
TEST(ProtocolValue, ErrorsJudgeTheProtocolBeforeTheMode) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"DMX", "unknown protocol 'dmx' (expected artnet or sacn)"},
      {"", "unknown protocol '' (expected artnet or sacn)"},
      {" DMX:bogus", "unknown protocol 'dmx' (expected artnet or sacn)"},
      {":unicast", "unknown protocol '' (expected artnet or sacn)"},
      {" Art-Net:unicast ", "'Art-Net:unicast': only sacn takes an addressing mode"},
      {"artnet:", "'artnet:': only sacn takes an addressing mode"},
      {"sacn:", "unknown sACN addressing '' (expected multicast or unicast)"},
      {"sacn: Broadcast ", "unknown sACN addressing 'broadcast' (expected multicast or unicast)"},
      {"sacn:unicast:x", "unknown sACN addressing 'unicast:x' (expected multicast or unicast)"},
  };
  for (const Case& c : cases) {
    auto choice = parse_protocol_value(c.value);
    ASSERT_FALSE(choice) << c.value;
    EXPECT_EQ(choice.error().full(), c.message);
  }
}

TEST(PriorityValue, AcceptsPlusAndLeadingZerosUpTo200) {
  struct Case {
    std::string value;
    int priority;
  };
  const Case cases[] = {
      {"0", 0}, {"+7", 7}, {"007", 7}, {"0200", 200}, {" 150 ", 150}, {"200", 200},
      {"000000000000000000000000000199", 199},
  };
  for (const Case& c : cases) {
    // The second argument is the whole option text, and it is used only in the error message.
    auto priority = parse_priority_value(c.value, "A=" + c.value);
    ASSERT_TRUE(priority) << c.value;
    EXPECT_EQ(*priority, c.priority) << c.value;
  }
}

// Rejected values include out-of-range numbers, signs without digits, inner spaces, decimals and
// overflowing numbers. For example, "4294967297" is 2^32 + 1 and must fail rather than wrap around
// to 1.
TEST(PriorityValue, EveryRejectionQuotesTheArgumentAsTyped) {
  const std::string values[] = {"201", "-1", "+", "", "256", "++1", "1 0", "1.0", "x",
                                "99999999999999999999", "4294967297"};
  for (const std::string& value : values) {
    const std::string arg = " A =" + value;
    auto priority = parse_priority_value(value, arg);
    ASSERT_FALSE(priority) << value;
    // The message quotes the argument as typed, spaces included, e.g. "--priority  A =201".
    EXPECT_EQ(priority.error().full(), "--priority " + arg + ": priority must be 0..200");
  }
}

// Targets apply in the order typed. "Stage" hits surface 1 by id and "stage" hits surface 0 by
// name. Then "front=1=2" overwrites surface 0 with "1=2", which shows that the override step does
// not validate addresses.
TEST(ApplyCliOverrides, AppliesEachKindToTheResolvedSurface) {
  auto surfaces = show_surfaces();
  ShowArgs args;
  args.targets = {"Stage=10.0.0.5", "stage= 10.0.0.6\t", "w1=", "front=1=2"};
  args.protocols = {"w1=sacn", "w2=E1.31:Multicast", "front=sacn:unicast"};
  args.priorities = {"w2=+7", "w1=0200"};
  // A --mute argument is a bare reference and is not split at '='. So "a=b" names surface 4 by id
  // and "Balcony" names surface 1 by name.
  args.mutes = {"a=b", "Balcony"};
  ASSERT_TRUE(apply_cli_overrides(surfaces, args));

  EXPECT_EQ(surfaces[1].targetIp, "10.0.0.5");  // by id "Stage"
  EXPECT_EQ(surfaces[0].targetIp, "1=2");       // "stage" by name, then front=1=2 replaces it
  EXPECT_EQ(surfaces[2].targetIp, "");
  EXPECT_EQ(surfaces[2].protocol, Protocol::Sacn);
  EXPECT_EQ(surfaces[2].sacnAddressingMode, SacnAddressingMode::Unicast);  // kept
  EXPECT_EQ(surfaces[3].protocol, Protocol::Sacn);
  EXPECT_EQ(surfaces[3].sacnAddressingMode, SacnAddressingMode::Multicast);
  EXPECT_EQ(surfaces[0].protocol, Protocol::Sacn);
  EXPECT_EQ(surfaces[3].sacnPriority, 7);
  EXPECT_EQ(surfaces[2].sacnPriority, 200);
  EXPECT_FALSE(surfaces[4].enabled);  // --mute takes the whole text, "=" included
  EXPECT_FALSE(surfaces[1].enabled);
  EXPECT_TRUE(surfaces[0].enabled);
  // Surface 5 is compared whole against a fresh copy, which shows that no override touched any of
  // its fields.
  EXPECT_TRUE(surfaces[5] == show_surfaces()[5]);
}

// Within one kind, each entry overwrites the one before. Because an Art-Net value carries no mode,
// the Multicast mode set by the first entry survives.
TEST(ApplyCliOverrides, LaterValueOfSameKindWins) {
  auto surfaces = show_surfaces();
  ShowArgs args;
  args.targets = {"Balcony=10.0.0.5", "balcony=10.0.0.6"};
  args.protocols = {"w1=sacn:multicast", "w1=artnet"};
  ASSERT_TRUE(apply_cli_overrides(surfaces, args));
  EXPECT_EQ(surfaces[1].targetIp, "10.0.0.6");
  EXPECT_EQ(surfaces[2].protocol, Protocol::ArtNet);
  // The mode of the first value stays: an Art-Net value changes only the protocol.
  EXPECT_EQ(surfaces[2].sacnAddressingMode, SacnAddressingMode::Multicast);
}

// Unmutes are applied after mutes, whatever the surface's starting state. The loop covers both
// starting states so the result cannot come from the default.
TEST(ApplyCliOverrides, UnmuteAlwaysWinsOverMute) {
  for (bool muted_before : {false, true}) {
    auto surfaces = show_surfaces();
    surfaces[2].enabled = !muted_before;
    ShowArgs args;
    args.unmutes = {"w1"};
    args.mutes = {"w1", "w2"};
    ASSERT_TRUE(apply_cli_overrides(surfaces, args));
    EXPECT_TRUE(surfaces[2].enabled);
    EXPECT_FALSE(surfaces[3].enabled);
  }
}

// Each case holds one failure, or two, to show which is reported. Targets are checked before
// unmutes and protocols before priorities. Within a kind, the entries are checked in order until
// the first error.
TEST(ApplyCliOverrides, FirstErrorInKindOrderStops) {
  struct Case {
    ShowArgs args;
    std::string message;
  };
  std::vector<Case> cases(6);
  // A bad --unmute is not reached before a bad --target, whatever the order typed.
  cases[0].args.unmutes = {"nobody"};
  cases[0].args.targets = {"10.0.0.5"};
  cases[0].message = "--target 10.0.0.5: expected SURFACE=VALUE";
  cases[1].args.protocols = {"Wall=sacn"};
  cases[1].message = "surface name 'Wall' is ambiguous; use its id (see `inspect`)";
  // The split happens at the first '=', so the reference is "a". The failed lookup is reported
  // before the value "b=5" is ever parsed.
  cases[2].args.priorities = {"a=b=5"};  // reference "a" exists nowhere
  cases[2].message =
      "no surface 'a' in this show (surfaces: Stage, Balcony, Wall, WALL, x=y, Bühne)";
  cases[3].args.priorities = {"w1= 201 "};
  cases[3].message = "--priority w1= 201 : priority must be 0..200";
  // --mute takes the whole text as the reference, so "w1=x" is looked up as a name and not found.
  cases[4].args.mutes = {"w1=x"};
  cases[4].message =
      "no surface 'w1=x' in this show (surfaces: Stage, Balcony, Wall, WALL, x=y, Bühne)";
  cases[5].args.protocols = {"w1=sacn", "w2=Art-Net:unicast"};
  cases[5].args.priorities = {"w1=300"};
  cases[5].message = "'Art-Net:unicast': only sacn takes an addressing mode";
  // Each case starts from fresh surfaces, so no case sees edits made by an earlier one.
  for (const Case& c : cases) {
    auto surfaces = show_surfaces();
    auto status = apply_cli_overrides(surfaces, c.args);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().full(), c.message);
  }
}

}  // namespace
}  // namespace vesk
