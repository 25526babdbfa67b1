#pragma once
// The terminal description curses works from, amended so that the screen's
// own sequences go out whatever the installed entry says: the alternate
// screen, the hidden cursor and the sixteen palette colours. Curses takes the
// amended entry, compiled, from the TERMINFO variable ("hex:" followed by the
// compiled bytes); everything else it still decides from the entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

/// One terminal description as curses holds it. Standard capabilities are
/// kept by their position in curses' tables, extended ones with their names.
/// A number below 0 and a boolean of 0 are absent (curses' -2 for cancelled
/// is kept as read); a cancelled string reads as absent, which is what it means
/// once loaded.
struct TerminfoEntry {
  std::string names;  // "xterm|xterm-debian|X11 terminal emulator"
  std::vector<std::int8_t> booleans;
  std::vector<std::int16_t> numbers;
  std::vector<std::optional<std::string>> strings;
  std::vector<std::pair<std::string, std::int8_t>> ext_booleans;
  std::vector<std::pair<std::string, std::int16_t>> ext_numbers;
  std::vector<std::pair<std::string, std::optional<std::string>>> ext_strings;

  /// A standard capability by its short name ("colors", "smcup"); none for an
  /// unknown name, absent or cancelled.
  std::optional<int> number(std::string_view cap) const;
  std::optional<std::string> string(std::string_view cap) const;
  /// Sets a standard capability by its short name (a known name only).
  void set_number(std::string_view cap, std::int16_t value);
  void set_string(std::string_view cap, std::string value);

  bool operator==(const TerminfoEntry&) const = default;
};

/// The entry curses finds for terminal `name`; none when it finds none.
std::optional<TerminfoEntry> load_terminfo(const char* name);

/// Gives `entry` what the screen writes: "\e[?1049h" and "\e[?1049l" around
/// the screen, "\e[?25l" and "\e[?25h" for the cursor and, when `colours`,
/// sixteen colours with the palette's codes (bright black is "\e[90m") and a
/// way back to the default colours. What the entry already does is kept.
/// Whether anything changed.
bool amend_for_ui(TerminfoEntry& entry, bool colours);

/// The entry in curses' compiled form; none when it is too large for it.
std::optional<std::string> compile_terminfo(const TerminfoEntry& entry);

/// The TERMINFO value that hands curses `compiled` itself.
std::string terminfo_value(std::string_view compiled);

}  // namespace vesk
