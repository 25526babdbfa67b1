// Reading manifest.json and bindings.json text into records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <dmxshow/json.hpp>

namespace dmxshow {
namespace {

// The default texts that manifest() joins together; each test swaps or edits one part of them.
const std::string SHOW =
    R"({"name":"Demo","fps":30,"frameCount":300,"durationS":10.5,"loopStartFrame":0,"loopEndFrame":300,"keyframeInterval":30})";
const std::string SLOTS =
    R"([{"index":0,"surfaceId":"front","universe":1},{"index":1,"surfaceId":"rear","universe":2}])";
const std::string FRONT =
    R"({"id":"front","name":"Front","protocol":"artnet","targetIp":"10.0.0.7","sacnAddressingMode":"multicast","sacnPriority":100,"universes":[1]})";
// The two surfaces differ in every field, so a field read into the wrong place shows in the
// comparison.
const std::string REAR =
    R"({"id":"rear","name":"Rear","protocol":"sacn","targetIp":"","sacnAddressingMode":"unicast","sacnPriority":200,"universes":[2,3]})";

/// A manifest text whose parts can be replaced one at a time.
std::string manifest(const std::string& show = SHOW, const std::string& slots = SLOTS,
                     const std::string& surfaces = "[" + FRONT + "," + REAR + "]") {
  // replaced() finds its targets as substrings of this text, such as
  // "\"framesFile\":\"frames.bin\",", so the order and spacing of the keys here matter.
  return R"({"formatVersion":1,"show":)" + show +
         R"(,"framesFile":"frames.bin","framesChecksum":"0123456789ABCDEF","checksumAlgo":"fnv1a64","universeCount":2,"universes":)" +
         slots + R"(,"surfaces":)" + surfaces + "}";
}

/// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is changed; "universes" appears both as the slot list key and as a
  // surface key, so callers pick a substring that is unique or appears first.
  const auto at = text.find(from);
  // A missing substring fails the calling test instead of quietly leaving the text as it was.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

/// The manifest a text should read as: the default one, with a change.
ShowManifest expected_manifest() {
  ShowManifest m;
  m.formatVersion = 1;
  // Positional in field order (name, fps, frameCount, durationS, loop start, loop end, keyframe
  // interval), the same order the array form of the show must use.
  m.show = ShowMeta{"Demo", 30, 300, 10.5, 0, 300, 30};
  m.framesFile = "frames.bin";
  m.framesChecksum = "0123456789ABCDEF";
  m.checksumAlgo = "fnv1a64";
  m.universeCount = 2;
  m.universes = {UniverseSlot{0, "front", 1}, UniverseSlot{1, "rear", 2}};
  m.surfaces = {
      SurfaceBinding{"front", "Front", Protocol::ArtNet, "10.0.0.7", SacnAddressingMode::Multicast, 100, {1}},
      SurfaceBinding{"rear", "Rear", Protocol::Sacn, "", SacnAddressingMode::Unicast, 200, {2, 3}},
  };
  return m;
}

TEST(ManifestJson, ReadsEveryField) {
  auto m = read_manifest_json(manifest());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, expected_manifest());
}

// Texts that read exactly like the default manifest.
TEST(ManifestJson, EquivalentForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case repeats the unknown key "x" at the top and adds "Universe", which differs from
  // a real key only in case; both are ignored.
  const Case cases[] = {
      {"unknown keys at every level, deeply nested",
       replaced(replaced(replaced(manifest(), R"({"formatVersion":1,)",
                                  R"({"x":[[[{"a":[1,{"b":null}]}]]],"formatVersion":1,"x":true,)"),
                         R"("fps":30,)", R"("fps":30,"extra":{"fps":"no"},)"),
                R"("universe":1})", R"("universe":1,"Universe":"x"})")},
      {"keys in another order", replaced(manifest(), R"({"name":"Demo","fps":30,)", R"({"fps":30,"name":"Demo",)")},
      {"show as an array in field order", manifest(R"(["Demo",30,300,10.5,0,300,30])")},
      {"slot as an array", manifest(SHOW, R"([[0,"front",1],{"index":1,"surfaceId":"rear","universe":2}])")},
      {"protocol as a one-key object", replaced(manifest(), R"("protocol":"sacn")", R"("protocol":{"sacn":null})")},
      {"escaped key and value", replaced(manifest(), R"("framesFile":"frames.bin")", R"("frames\u0046ile":"frames\u002ebin")")},
      {"white space around the value", " \t\r\n" + manifest() + "\n\n "},
  };
  for (const Case& c : cases) {
    auto m = read_manifest_json(c.text);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    EXPECT_EQ(*m, expected_manifest()) << c.name;
  }
}

TEST(ManifestJson, NumbersAtTheirLimits) {
  // 4294967295 is the largest u32 and 255 the largest u8; the integer 12 is accepted where
  // durationS is an f64.
  auto m = read_manifest_json(replaced(
      replaced(replaced(manifest(), R"("durationS":10.5)", R"("durationS":12)"), R"("sacnPriority":100)",
               R"("sacnPriority":255)"),
      R"("frameCount":300)", R"("frameCount":4294967295)"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->show.durationS, 12.0);
  EXPECT_EQ(m->surfaces[0].sacnPriority, 255);
  EXPECT_EQ(m->show.frameCount, 4294967295u);
}

TEST(ManifestJson, ToleratesWhatLaterChecksRefuse) {
  // Two surfaces sharing an id, an empty target, an unknown format version: all read.
  auto m = read_manifest_json(replaced(replaced(manifest(), R"("id":"rear")", R"("id":"front")"),
                                       R"("formatVersion":1)", R"("formatVersion":2)"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->surfaces[1].id, "front");
  EXPECT_EQ(m->surfaces[1].targetIp, "");
  EXPECT_EQ(m->formatVersion, 2);
}

// Every way a manifest text fails, with the whole message it gives.
TEST(ManifestJson, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Messages read "<problem>, expected <type> at <path>", with record fields joined by dots and
  // list positions as [i]; an error in the top-level value has no " at" part.
  const std::string m = manifest();
  // The cases show that 1e2 counts as floating point 100.0, -0 as the integer -0, a null first
  // value still makes a duplicate, and the first missing field in field order is named even when a
  // later one is missing too.
  const Case cases[] = {
      {"float for an integer", replaced(m, R"("formatVersion":1)", R"("formatVersion":1.0)"),
       "invalid type: floating point `1.0`, expected u16 at formatVersion"},
      {"exponent for an integer", replaced(m, R"("fps":30)", R"("fps":1e2)"),
       "invalid type: floating point `100.0`, expected u16 at show.fps"},
      {"u16 overflow", replaced(m, R"("fps":30)", R"("fps":65536)"),
       "invalid value: integer `65536`, expected u16 at show.fps"},
      {"u8 overflow", replaced(m, R"("sacnPriority":100)", R"("sacnPriority":256)"),
       "invalid value: integer `256`, expected u8 at surfaces[0].sacnPriority"},
      {"negative", replaced(m, R"("sacnPriority":100)", R"("sacnPriority":-1)"),
       "invalid value: integer `-1`, expected u8 at surfaces[0].sacnPriority"},
      {"minus zero", replaced(m, R"("sacnPriority":100)", R"("sacnPriority":-0)"),
       "invalid value: integer `-0`, expected u8 at surfaces[0].sacnPriority"},
      {"u32 overflow", replaced(m, R"("frameCount":300)", R"("frameCount":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at show.frameCount"},
      {"string for an integer", replaced(m, R"("universe":1})", R"("universe":"1"})"),
       "invalid type: string \"1\", expected u16 at universes[0].universe"},
      {"universe list element", replaced(m, R"("universes":[2,3])", R"("universes":[2,true])"),
       "invalid type: boolean `true`, expected u16 at surfaces[1].universes[1]"},
      {"durationS as a string", replaced(m, R"("durationS":10.5)", R"("durationS":"10")"),
       "invalid type: string \"10\", expected f64 at show.durationS"},
      {"first missing field in field order",
       replaced(replaced(m, R"("framesFile":"frames.bin",)", ""), R"("universes":[{"index":0)",
                R"("x":[{"index":0)"),
       "missing field `framesFile`"},
      {"key differing in case", replaced(m, R"("framesFile")", R"("FramesFile")"), "missing field `framesFile`"},
      {"missing nested field", replaced(m, R"("keyframeInterval":30)", R"("keyframeinterval":30)"),
       "missing field `keyframeInterval` at show"},
      {"duplicate record field", replaced(m, R"("framesFile")", R"("show":null,"framesFile")"),
       "duplicate field `show`"},
      {"duplicate nested field, first null", replaced(m, R"("name":"Demo")", R"("name":null,"name":"Demo")"),
       "duplicate field `name` at show"},
      {"null for a required text", replaced(m, R"("framesFile":"frames.bin")", R"("framesFile":null)"),
       "invalid type: null, expected a string at framesFile"},
      {"null for a list", manifest(SHOW, "null"), "invalid type: null, expected a sequence at universes"},
      {"record of the wrong type", manifest(R"("Demo")"),
       "invalid type: string \"Demo\", expected struct ShowMeta at show"},
      {"manifest of the wrong type", "null", "invalid type: null, expected struct ShowManifest"},
      {"short record array", manifest(R"(["Demo",30,300,10.5,0,300])"),
       "invalid length 6, expected struct ShowMeta with 7 elements at show"},
      {"long record array", manifest(R"(["Demo",30,300,10.5,0,300,30,1])"),
       "invalid length 8, expected struct ShowMeta with 7 elements at show"},
      {"short slot array", manifest(SHOW, R"([[0,"front"]])"),
       "invalid length 2, expected struct UniverseSlot with 3 elements at universes[0]"},
      {"enum name in capitals", replaced(m, R"("protocol":"artnet")", R"("protocol":"SACN")"),
       "unknown variant `SACN`, expected `artnet` or `sacn` at surfaces[0].protocol"},
      {"enum addressing name", replaced(m, R"("sacnAddressingMode":"multicast")", R"("sacnAddressingMode":"broadcast")"),
       "unknown variant `broadcast`, expected `multicast` or `unicast` at surfaces[0].sacnAddressingMode"},
      {"enum object with a value", replaced(m, R"("protocol":"artnet")", R"("protocol":{"sacn":{}})"),
       "invalid type: map, expected unit variant at surfaces[0].protocol.sacn"},
      {"enum object with two keys", replaced(m, R"("protocol":"artnet")", R"("protocol":{"sacn":null,"artnet":null})"),
       "invalid length 2, expected a map with a single key for enum Protocol at surfaces[0].protocol"},
      {"enum object with a repeated key", replaced(m, R"("protocol":"artnet")", R"("protocol":{"sacn":null,"sacn":null})"),
       "invalid length 2, expected a map with a single key for enum Protocol at surfaces[0].protocol"},
      {"empty enum object", replaced(m, R"("protocol":"artnet")", R"("protocol":{})"),
       "invalid length 0, expected a map with a single key for enum Protocol at surfaces[0].protocol"},
      {"enum as a number", replaced(m, R"("protocol":"artnet")", R"("protocol":0)"),
       "invalid type: integer `0`, expected value of enum Protocol at surfaces[0].protocol"},
      {"byte order mark", "\xEF\xBB\xBF" + m, "expected value, found a byte order mark at line 1, column 1"},
      {"second value", m + " {}", ""},
      {"text after the value", m + "\nx", ""},
      {"NUL after the value", m + "\n" + std::string(1, '\0'), "trailing characters at line 2, column 1"},
      {"syntax error", "{\n\"formatVersion\": 1,\n}", ""},
  };
  for (const Case& c : cases) {
    auto r = read_manifest_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // An empty expected message marks a syntax error, whose wording comes from the parser; only a
    // nonzero line is required.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else {
      // Syntax errors carry the parser's own words and where it stopped.
      EXPECT_NE(r.error().line, 0u) << c.name << ": " << r.error().message();
    }
  }
}

TEST(ManifestJson, SyntaxErrorsSayWhere) {
  auto r = read_manifest_json("{\n\"formatVersion\": 1,\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 3u);
  // The message must not carry the library's exception tag, only its words and the position.
  EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("at line 3, column 1"), std::string::npos) << r.error().message();
}

TEST(BindingsJson, Reads) {
  struct Case {
    const char* name;
    std::string text;
    Bindings expected;
  };
  // Each one-field override leaves every other field empty, so equality checks that nothing else
  // was set.
  SurfaceOverride sacn;
  sacn.protocol = Protocol::Sacn;
  SurfaceOverride target;
  target.targetIp = "10.0.0.9";
  // Aggregate order is protocol, targetIp, addressing mode, priority, enabled; the spaces around "
  // x " are kept as given.
  SurfaceOverride all{Protocol::ArtNet, " x ", SacnAddressingMode::Unicast, 7, false};
  // An empty object or array gives default Bindings, arrays fill fields by position, and a
  // repeated id takes the whole last entry, not a merge: enabled=false from the earlier "a" is
  // gone.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"empty surfaces map", R"({"surfaces":{}})", {}},
      {"every field", R"({"surfaces":{"a":{"protocol":"artnet","targetIp":" x ","sacnAddressingMode":{"unicast":null},"sacnPriority":7,"enabled":false}},"bindInterface":"eth0"})",
       Bindings{{{"a", all}}, "eth0"}},
      {"override array with one value", R"({"surfaces":{"a":["sacn"]}})", Bindings{{{"a", sacn}}, {}}},
      {"override array with null first", R"({"surfaces":{"a":[null,"10.0.0.9"]}})", Bindings{{{"a", target}}, {}}},
      {"empty override", R"({"surfaces":{"a":{}}})", Bindings{{{"a", {}}}, {}}},
      {"null optional fields", R"({"surfaces":{"a":{"protocol":null,"enabled":null}},"bindInterface":null})",
       Bindings{{{"a", {}}}, {}}},
      {"empty bindInterface stays", R"({"bindInterface":""})", Bindings{{}, ""}},
      {"bindings as an array", R"([{"a":["sacn"]},"10.0.0.1"])", Bindings{{{"a", sacn}}, "10.0.0.1"}},
      {"the later of two equal ids", R"({"surfaces":{"a":{"enabled":false},"a":{"protocol":"sacn"}}})",
       Bindings{{{"a", sacn}}, {}}},
      {"the last of three equal ids, other ids between", R"({"surfaces":{"a":[],"b":["sacn"],"a":{"enabled":null},"a":["sacn"]}})",
       Bindings{{{"a", sacn}, {"b", sacn}}, {}}},
      {"unknown keys, repeated", R"({"x":1,"x":{"y":[]},"surfaces":{}})", {}},
      {"empty surface id", R"({"surfaces":{"":{"enabled":false}}})", Bindings{{{"", {.enabled = false}}}, {}}},
  };
  for (const Case& c : cases) {
    auto b = read_bindings_json(c.text);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message();
    EXPECT_EQ(*b, c.expected) << c.name;
  }
}

TEST(BindingsJson, MapIsOrderedByBytes) {
  // Keys are ordered by their bytes: 'B' (0x42) comes before every lowercase letter, "a10" before
  // "a2" because '1' < '2', and the UTF-8 bytes of "é" lie above ASCII, so it comes last.
  auto b = read_bindings_json(R"({"surfaces":{"b":{},"a2":{},"a10":{},"B":{},"é":{}}})");
  ASSERT_TRUE(b.has_value());
  std::string order;
  for (const auto& [id, o] : b->surfaces) order += id + " ";
  EXPECT_EQ(order, "B a10 a2 b é ");
}

/// The parser's words for a text that ends before a value.
constexpr std::string_view NO_VALUE =
    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";

TEST(BindingsJson, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // A text that ends early is placed just after its last byte, so a line feed leaves column 0; the
  // NUL ends the input after 12 bytes. Every entry of a repeated id is checked, and an empty id or
  // "[0]" still gets a dot before it in the path.
  const Case cases[] = {
      {"null", "null", "invalid type: null, expected struct Bindings"},
      // A text that ends too early is placed after its last byte.
      {"empty text", "", std::string(NO_VALUE) + " at line 1, column 0"},
      {"blank text", " \n ", std::string(NO_VALUE) + " at line 2, column 1"},
      {"ends after a line feed", "[{},\n", std::string(NO_VALUE) + " at line 2, column 0"},
      {"ends at a NUL", std::string("{\"surfaces\":\0{}}", 15), std::string(NO_VALUE) + " at line 1, column 12"},
      {"null override", R"({"surfaces":{"front":null}})",
       "invalid type: null, expected struct SurfaceOverride at surfaces.front"},
      {"null surfaces map", R"({"surfaces":null})", "invalid type: null, expected a map at surfaces"},
      {"surfaces as a list", R"({"surfaces":[]})", "invalid type: sequence, expected a map at surfaces"},
      {"repeated override field", R"({"surfaces":{"a":{"enabled":false,"enabled":true}}})",
       "duplicate field `enabled` at surfaces.a"},
      {"repeated top field", R"({"bindInterface":null,"bindInterface":"x"})", "duplicate field `bindInterface`"},
      {"enabled as a text", R"({"surfaces":{"a":{"enabled":"false"}}})",
       "invalid type: string \"false\", expected a boolean at surfaces.a.enabled"},
      {"long bindings array", R"([{},null,null])", "invalid length 3, expected struct Bindings with 2 elements"},
      {"long override array", R"({"surfaces":{"a":[null,null,null,null,null,null]}})",
       "invalid length 6, expected struct SurfaceOverride with 5 elements at surfaces.a"},
      {"priority out of range", R"({"surfaces":{"a":{"sacnPriority":300}}})",
       "invalid value: integer `300`, expected u8 at surfaces.a.sacnPriority"},
      // Every entry of a repeated id is read, though only the last one counts.
      {"null before a good entry", R"({"surfaces":{"art":null,"art":{}}})",
       "invalid type: null, expected struct SurfaceOverride at surfaces.art"},
      {"bad value before a good entry", R"({"surfaces":{"art":{"enabled":5},"art":{}}})",
       "invalid type: integer `5`, expected a boolean at surfaces.art.enabled"},
      {"unknown name in the middle entry", R"({"surfaces":{"art":{},"art":{"protocol":"bogus"},"art":{}}})",
       "unknown variant `bogus`, expected `artnet` or `sacn` at surfaces.art.protocol"},
      {"repeated field in an earlier entry", R"({"surfaces":{"a":{"enabled":false,"enabled":true},"a":["sacn"]}})",
       "duplicate field `enabled` at surfaces.a"},
      {"earlier entry of the array form", R"([{"a":[null,null,null,null,null,null],"a":[]}])",
       "invalid length 6, expected struct SurfaceOverride with 5 elements at [0].a"},
      // Every key of the path follows a dot, an empty one and one that looks like an index too.
      {"field of an empty surface id", R"({"surfaces":{"":{"enabled":1}}})",
       "invalid type: integer `1`, expected a boolean at surfaces..enabled"},
      {"empty surface id itself", R"({"surfaces":{"":null}})",
       "invalid type: null, expected struct SurfaceOverride at surfaces."},
      {"empty id in the array form", R"([{"":{"protocol":{"sacn":0}}}])",
       "invalid type: integer `0`, expected unit variant at [0]..protocol.sacn"},
      {"repeated empty id", R"({"surfaces":{"":{"enabled":false,"enabled":true},"":{}}})",
       "duplicate field `enabled` at surfaces."},
      {"id that looks like an index", R"({"surfaces":{"[0]":{"sacnPriority":256}}})",
       "invalid value: integer `256`, expected u8 at surfaces.[0].sacnPriority"},
  };
  for (const Case& c : cases) {
    auto r = read_bindings_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else {
      // As for the manifest, a syntax error only has to carry a line.
      EXPECT_NE(r.error().line, 0u) << c.name << ": " << r.error().message();
    }
  }
}

/// `piece` written `n` times.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  // Reserves the whole size up front, since the timing texts run to several MB.
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

/// Objects nested `depth` deep, each repeating a key before it opens the next.
std::string deep_repeats(std::size_t depth) { return times(R"({"a":0,"a":0,"b":)", depth) + "0" + times("}", depth); }

/// `count` distinct keys, each given twice in a row.
std::string flat_repeats(std::size_t count) {
  // Each key "kN":0, is written twice in a row, making 120000 distinct repeats that sit side by
  // side in one object.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":0,";
    out += key + key;
  }
  return out;
}

// Repeated keys cost time and memory in proportion to the text. A reader that stores
// the whole path of every repeat, or looks through all earlier repeats of an object,
// needs tens of seconds to minutes (and gigabytes) for these texts of a few hundred KB
// to a few MB; a linear one needs well under a second even under the sanitizers, so the
// generous bound holds on a loaded machine.
TEST(JsonReadCost, RepeatedKeysReadInTimeProportionalToTheText) {
  struct Case {
    const char* name;
    std::string text;
    bool manifest;
  };
  // About 340 KB of text nested 20000 deep, with one repeated key at every level.
  const std::string deep = deep_repeats(20000);
  const std::string flat = flat_repeats(120000);
  const std::string override_entry = R"("a":{"enabled":false},)";
  const Case cases[] = {
      {"deep nesting in a manifest", replaced(manifest(), "{", "{\"junk\":" + deep + ","), true},
      {"flat repeats in a manifest", replaced(manifest(), "{", "{" + flat), true},
      {"deep nesting in bindings", R"({"junk":)" + deep + R"(,"surfaces":{"a":["sacn"]}})", false},
      {"flat repeats in bindings", "{" + flat + R"("surfaces":{"a":["sacn"]}})", false},
      {"one surface id repeated", R"({"surfaces":{)" + times(override_entry, 60000) + R"("a":["sacn"]}})", false},
  };
  SurfaceOverride sacn;
  sacn.protocol = Protocol::Sacn;
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    if (c.manifest) {
      auto m = read_manifest_json(c.text);
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, expected_manifest()) << c.name;
    } else {
      auto b = read_bindings_json(c.text);
      ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message();
      EXPECT_EQ(*b, (Bindings{{{"a", sacn}}, {}})) << c.name;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // A wall-clock bound of 10 s, measured separately for each case.
    EXPECT_LT(took.count(), 10.0) << c.name << " (" << c.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace dmxshow
