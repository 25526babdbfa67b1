#pragma once
// Small text helpers shared by every module: white-space trimming, strict
// IPv4 text, ASCII case folding, and the number, clock and universe-list texts.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

/// True for every code point of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `text` without leading and trailing Unicode white space (UTF-8; bytes that
/// are not valid UTF-8 are never white space).
std::string_view trim(std::string_view text);

/// Equal without regard to ASCII case (A-Z against a-z; other bytes must match).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

/// `text` with A-Z lowered; every other byte unchanged.
std::string to_ascii_lower(std::string_view text);

/// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// An IPv4 address.
struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};

  /// The address as a number in host order (a.b.c.d = a << 24 | ...).
  std::uint32_t to_u32() const;
  static Ipv4 from_u32(std::uint32_t value);
  /// True for 0.0.0.0.
  bool is_unspecified() const { return to_u32() == 0; }
  /// Dotted-decimal text "a.b.c.d".
  std::string to_string() const;

  // Octet-wise order is numeric order.
  auto operator<=>(const Ipv4&) const = default;
};

/// An IPv4 socket address.
struct SocketAddrV4 {
  Ipv4 ip;
  std::uint16_t port = 0;

  /// "a.b.c.d:port".
  std::string to_string() const;
  auto operator<=>(const SocketAddrV4&) const = default;
};

/// Reads strict dotted-decimal IPv4: four numbers 0-255 separated by single
/// dots, no leading zero in a number of two or three digits, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);

/// The compact text of a universe list in stored order: runs of +1 become
/// "first-last" (three or more) or both numbers (two); items joined by ", ".
std::string format_universe_list(const std::vector<std::uint16_t>& universes);

/// "M:SS" below an hour, "H:MM:SS" from an hour on.
std::string format_clock(std::uint64_t seconds);

/// `seconds` rounded to a whole count, halves away from zero; negative or NaN
/// gives 0 and values past the largest count give the largest count.
std::uint64_t whole_seconds(double seconds);

/// The shortest text that reads back as `value`, never in exponent form and
/// without a decimal point when whole; "NaN", "inf", "-inf", "-0".
std::string number_text(double value);
/// The same for a 32-bit value (0.8f gives "0.8").
std::string number_text(float value);

}  // namespace vesk
