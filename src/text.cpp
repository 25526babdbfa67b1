/*
 * Implements the shared text helpers. A strict UTF-8 decoder feeds trim and utf8_lossy. Beside it
 * sit ASCII case folding, IPv4 parsing and printing, and the clock, universe-list and number
 * texts. decode_utf8 gives, at each position, either a code point or an invalid unit whose length
 * tells how far to step, so callers walk a string by adding unit.length until the end. Numbers go
 * through std::to_chars in shortest scientific form, and plain_from_scientific then moves the
 * decimal point so that no exponent remains.
 */
#include "text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace vesk {

namespace {

/// One decoded UTF-8 sequence: its code point when valid, and how many bytes
/// it takes (for an invalid one, the maximal prefix of a valid sequence, at least 1).
struct Utf8Unit {
  char32_t code_point = 0;
  // A default length of 1 makes an invalid lead byte advance by exactly one byte.
  std::size_t length = 1;
  bool valid = false;
};

Utf8Unit decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t follow = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 would only start overlong two-byte forms, so they fall to the invalid
  // branch along with stray continuation bytes and 0xF5 and above.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    follow = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    follow = 2;
    cp = b0 & 0x0Fu;
    // E0 80 80 would be an overlong encoding of U+0000; raising the low bound to A0 for the second
    // byte rules out such forms.
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    follow = 3;
    cp = b0 & 0x07u;
    // 0xF0 with a second byte below 0x90 would be an overlong four-byte form.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    // The length k covers the lead byte and the continuation bytes accepted so far, so the caller
    // resumes at the byte that broke the sequence and rereads it as a new lead.
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {0, k, false};
    cp = (cp << 6) | (b & 0x3Fu);
    // The narrowed bounds apply only to the first continuation byte; later ones take the full
    // 80-BF range.
    lo = 0x80;
    hi = 0xBF;
  }
  // E2 82 AC gives cp 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, with a
  // length of 3.
  return {cp, follow + 1, true};
}

/// Lays out the digits of a shortest scientific text ("-1.25e+02") without an exponent.
std::string plain_from_scientific(std::string_view sci) {
  const bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    // The leading '+' is removed because from_chars does not accept it, while a '-' sign is
    // parsed.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  // The point stands after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  std::string out;
  out.reserve(digits.size() + static_cast<std::size_t>(point < 0 ? -point : point) + 3);
  if (negative) out.push_back('-');
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    const auto split = static_cast<std::size_t>(point);
    out.append(digits, 0, split);
    out.push_back('.');
    out.append(digits, split, std::string::npos);
  }
  return out;
}

template <class F>
std::string number_text_of(F value) {
  // NaN and infinity are handled first because their to_chars text has no digits for
  // plain_from_scientific to lay out; -0.0 comes out as "-0e+00", which gives "-0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific format with no precision yields the shortest text that reads back exactly; 64 bytes
  // hold any double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return plain_from_scientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t first = text.size();
  // first starts at text.size() to mean that no non-white byte has been seen yet; " a " gives
  // first 1 and last 2, so "a".
  std::size_t last = 0;  // one past the last byte that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = decode_utf8(text, i);
    // An invalid sequence counts as non-white, so its bytes are kept even at the edges.
    if (!(unit.valid && is_white_space(unit.code_point))) {
      if (first == text.size()) first = i;
      last = i + unit.length;
    }
    i += unit.length;
  }
  // A text that is all white space gives an empty view positioned at its end.
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      // Only A-Z change, so bytes of 0x80 and above are left intact and UTF-8 text is never
      // altered.
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = decode_utf8(bytes, i);
    if (unit.valid)
      out.append(bytes.substr(i, unit.length));
    else
      out += "\xEF\xBF\xBD";
    i += unit.length;
  }
  return out;
}

std::uint32_t Ipv4::to_u32() const {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

Ipv4 Ipv4::from_u32(std::uint32_t value) {
  // Each cast keeps the low 8 bits of its shifted value.
  return Ipv4{{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

std::string Ipv4::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ip.to_string(), port); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 ip;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < 4; ++n) {
    if (n > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // The loop stops at four digits so that a long run of digits cannot overflow value; four
    // digits are then rejected.
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || digits > 3) return std::nullopt;
    // "0" is accepted, while "01" and "007" are rejected.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    if (value > 255) return std::nullopt;
    ip.octets[n] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

std::string format_universe_list(const std::vector<std::uint16_t>& universes) {
  std::string out;
  auto add = [&out](std::uint16_t u) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}", u);
  };
  // {1, 2, 3, 5, 6, 9} gives "1-3, 5, 6, 9"; only ascending steps of 1 form runs, so {3, 2, 1}
  // stays "3, 2, 1".
  for (std::size_t i = 0; i < universes.size();) {
    std::size_t j = i + 1;
    // 65535 has no successor, so it always ends a stretch.
    while (j < universes.size() && universes[j - 1] != 65535 &&
           universes[j] == universes[j - 1] + 1)
      ++j;
    const std::size_t run = j - i;
    if (run >= 3) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{}-{}", universes[i], universes[j - 1]);
    } else {
      for (std::size_t k = i; k < j; ++k) add(universes[k]);
    }
    i = j;
  }
  return out;
}

std::string format_clock(std::uint64_t seconds) {
  // 75 gives "1:15", 3599 gives "59:59" and 3600 gives "1:00:00"; hours are not padded.
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::uint64_t whole_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double r = std::round(seconds);  // halves away from zero
  if (r <= 0) return 0;
  // This bound is 2^64; casting a double at or above it to uint64 would be undefined, so such
  // values saturate.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::string number_text(double value) { return number_text_of(value); }
std::string number_text(float value) { return number_text_of(value); }

}  // namespace vesk
