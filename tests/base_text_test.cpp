/*
 * Tests the text helpers: trimming by the Unicode White_Space set over UTF-8 and that set's edges,
 * ASCII-only case folding, lossy UTF-8 repair, strict IPv4 parsing and printing, compact universe
 * lists, clock and whole-second formatting, and shortest round-trip number text. Each test runs a
 * table of inputs and expected outputs through one function and prints the input on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text.hpp"

namespace vesk {
namespace {

// trim decodes code points at each end and stops at the first one that is not White_Space. A byte
// that does not start a valid sequence stops it too, so " \xC2 " loses only its spaces. In
// "x\xC2\x85" the last two bytes form U+0085, which is in the set and is removed.
TEST(Trim, RemovesTheWholeWhiteSpaceSetAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r 10.0.0.5 \t", "10.0.0.5"},
      {"\u0085a\u00A0", "a"},
      {"\u1680\u2000\u2005\u200A a b \u2028\u2029\u202F\u205F\u3000", "a b"},
      {"\u3000\u3000", ""},
      // Inner white space stays; neighbours of the set do not count.
      {" a \u00A0 b ", "a \u00A0 b"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"\u180Ex", "\u180Ex"},              // no longer White_Space
      // Invalid UTF-8 is never white space, and a truncated sequence is kept whole.
      {" \xC2 ", "\xC2"},
      {"\xE2\x80 ", "\xE2\x80"},
      {"x\xC2\x85", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << "input: '" << c.in << "'";
}

// Each list probes both sides of a range edge: 0x09 to 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000 to
// 0x200A, 0x2028 and 0x2029, 0x202F, 0x205F and 0x3000 are in, and their neighbours are out.
TEST(WhiteSpace, SetBoundaries) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c :
       {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x1FFF, 0x200B, 0x202E, 0x2030, 0x3001, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

// Only A to Z and a to z fold: '@' and '`' differ by the same 0x20 bit as a letter pair yet stay
// unequal, bytes at or above 0x80 are compared exactly, and to_ascii_lower leaves them unchanged.
TEST(AsciiCase, ComparesOnlyAsciiLettersLoosely) {
  EXPECT_TRUE(eq_ignore_ascii_case("ETH0", "eth0"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("eth0", "eth01"));
  EXPECT_FALSE(eq_ignore_ascii_case("@", "`"));            // 0x40 vs 0x60: not letters
  EXPECT_FALSE(eq_ignore_ascii_case("\u00C9", "\u00E9"));  // É vs é: byte for byte
  EXPECT_EQ(to_ascii_lower("E1.31:MultiCast\u00C9"), "e1.31:multicast\u00C9");
}

// A truncated but otherwise valid prefix yields one U+FFFD, while an overlong form, a surrogate or
// a value above U+10FFFF yields one per byte, because the byte after the lead is already outside
// the range that lead allows.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(utf8_lossy("eth0"), "eth0");
  EXPECT_EQ(utf8_lossy("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");  // truncated: one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a"),
            "\uFFFDa");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");                      // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");            // surrogate
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
}

// Only exactly four dot-separated decimal fields of 0 to 255 pass, with no sign, no spaces, and no
// leading zero unless the field is just "0". Anything after the fourth field, including a port or
// a NUL, refuses the whole text.
TEST(Ipv4Text, ReadsOnlyStrictDottedDecimal) {
  struct Case {
    std::string text;
    std::optional<Ipv4> want;
  };
  const Case cases[] = {
      {"0.0.0.0", Ipv4{{0, 0, 0, 0}}},
      {"10.0.0.5", Ipv4{{10, 0, 0, 5}}},
      {"255.255.255.255", Ipv4{{255, 255, 255, 255}}},
      {"192.168.1.20", Ipv4{{192, 168, 1, 20}}},
      {"10.0.0.05", std::nullopt},
      {"010.0.0.5", std::nullopt},
      {"10.0.0.00", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.0.5.6", std::nullopt},
      {"10.0.0.5:6454", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.1.1.1000", std::nullopt},
      {"1.1.1.0255", std::nullopt},
      {"stage.local", std::nullopt},
      {"::1", std::nullopt},
      {" 10.0.0.5", std::nullopt},
      {"10.0.0.5 ", std::nullopt},
      {"10..0.5", std::nullopt},
      {".10.0.0.5", std::nullopt},
      {"10.0.0.5.", std::nullopt},
      {"+1.0.0.5", std::nullopt},
      {"1.-0.0.5", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"", std::nullopt},
      {std::string("10.0.0.5\0", 9), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.want) << "text: '" << c.text << "'";
}

TEST(Ipv4Text, PrintsAndOrdersNumerically) {
  const Ipv4 a{{10, 0, 1, 2}};
  EXPECT_EQ(a.to_string(), "10.0.1.2");
  EXPECT_EQ(a.to_u32(), 0x0A000102u);
  EXPECT_EQ(Ipv4::from_u32(0xC0A80114u), (Ipv4{{192, 168, 1, 20}}));
  EXPECT_LT((Ipv4{{9, 255, 255, 255}}), (Ipv4{{10, 0, 0, 0}}));
  EXPECT_TRUE(Ipv4{}.is_unspecified());
  EXPECT_EQ((SocketAddrV4{Ipv4{{192, 168, 1, 20}}, 6454}).to_string(), "192.168.1.20:6454");
}

// A stretch is a run of at least three values, each one above the previous, printed as first-last;
// shorter runs print singly. Order is kept as given and there is no wrap, so 65535 followed by 0
// breaks a run. In {1, 1, 2, 3} the second 1 starts 1-3, while in {1, 1, 2} the run after the
// first 1 is only two long and prints singly.
TEST(UniverseList, CompactsStretchesInStoredOrder) {
  struct Case {
    std::vector<std::uint16_t> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{1, 2, 3, 4, 7, 9, 10}, "1-4, 7, 9, 10"},
      {{1, 2}, "1, 2"},
      {{1, 2, 3}, "1-3"},
      {{3, 2, 1}, "3, 2, 1"},                        // not sorted
      {{1, 1, 2, 3}, "1, 1-3"},                      // duplicates kept
      {{65534, 65535, 0, 1}, "65534, 65535, 0, 1"},  // 65535 ends a stretch
      {{65533, 65534, 65535}, "65533-65535"},
      {{65535, 0}, "65535, 0"},
      {{0, 1, 2, 10, 11, 12, 13, 20}, "0-2, 10-13, 20"},
      {{5, 4, 3}, "5, 4, 3"},
      {{1, 1, 2}, "1, 1, 2"},  // a single 1, then the pair
      {{3, 4, 5, 1, 2}, "3-5, 1, 2"},
      {{0, 1, 2}, "0-2"},
      {{65535}, "65535"},
      {{65534, 65535, 0}, "65534, 65535, 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_universe_list(c.in), c.out);
}

// Below 3600 seconds the form is m:ss; from 3600 on it is h:mm:ss with unbounded hours, so 100000
// s is 27 h 46 min 40 s, and even the uint64 maximum prints in full.
TEST(Clock, MinutesBelowAnHourThenHours) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0:00"},           {59, "0:59"},
      {65, "1:05"},          {3599, "59:59"},
      {3600, "1:00:00"},     {100000, "27:46:40"},
      {360000, "100:00:00"}, {std::numeric_limits<std::uint64_t>::max(), "5124095576030431:00:15"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_clock(secs), text) << secs;
}

// Rounds half away from zero, so 2.5 gives 3 and not the even 2; negatives, NaN and minus infinity
// clamp to 0, while plus infinity and values past the uint64 range clamp to its maximum.
TEST(Clock, WholeSecondsRoundHalvesAwayFromZeroAndSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0, 0},
      {0.49, 0},
      {0.5, 1},
      {1.5, 2},
      {2.5, 3},
      {120.0, 120},
      {-0.5, 0},
      {-3.0, 0},
      {nan, 0},
      {-inf, 0},
      {inf, std::numeric_limits<std::uint64_t>::max()},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(whole_seconds(in), out) << in;
}

// Prints the shortest digits that read back as the same double, always in positional form: 1e21 is
// written with all its zeros and the smallest subnormal with 323 zeros after the point. Negative
// zero keeps its sign, and NaN and the infinities get fixed words.
TEST(NumberText, ShortestRoundTripWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"},
      {60.0, "60"},
      {0.25, "0.25"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {300.0, "300"},
      {-2.75, "-2.75"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1.25e22, "12500000000000000000000"},
      {123456.789, "123456.789"},
      {0.8, "0.8"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text);

  // Every text reads back as the same value.
  for (double v :
       {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 2.2250738585072014e-308, 1.7976931348623157e308})
    EXPECT_EQ(std::stod(number_text(v)), v) << number_text(v);
}

// The float overload uses float's own shortest digits; widening 0.8f to double first would print a
// long tail of digits instead of "0.8".
TEST(NumberText, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(number_text(0.8f), "0.8");
  EXPECT_EQ(number_text(0.1f), "0.1");
  EXPECT_EQ(number_text(1.0f), "1");
  EXPECT_EQ(number_text(0.5f), "0.5");
  EXPECT_EQ(number_text(-0.0f), "-0");
  EXPECT_EQ(number_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(number_text(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(number_text(3e-7f), "0.0000003");
}

}  // namespace
}  // namespace vesk
