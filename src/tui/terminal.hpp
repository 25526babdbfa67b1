#pragma once
// The real terminal under the UI: curses set-up and restore, key reading and
// writing composed frames.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app_error.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"

namespace vesk {

/// A key press from what the curses key reader returned (`is_function_key`
/// for a key code rather than a character); none for what the UI ignores
/// (a resize, for one).
std::optional<Key> translate_key(bool is_function_key, std::uint32_t code);

/// One code from the curses key reader: a key code or a character.
struct KeyRead {
  bool is_function_key = false;
  std::uint32_t code = 0;
};

/// What an Esc followed at once by `rest` (the key or escape sequence already
/// waiting behind it) means: Esc alone is the Esc key; Esc and one more key is
/// that key with Alt held (modifiers are not looked at); "[" or "O" and more
/// is a sequence curses did not know, and is dropped.
std::optional<Key> translate_escape(const std::vector<KeyRead>& rest);

/// The character written for a cell of `width` columns (1, or 2 for a wide
/// character) holding `ch`, given the terminal's own width of it
/// (`terminal_width`, as wcwidth gives it): the character itself when the two
/// agree, else "?" so the cells after it keep their columns.
char32_t shown_char(char32_t ch, unsigned width, int terminal_width);

/// Whether colours are used: not when NO_COLOR holds a non-empty value.
bool colours_wanted(const char* no_color);

/// The terminal in raw mode on the alternate screen. While it is taken over,
/// an abort first puts the terminal back.
class Terminal {
 public:
  /// Takes over the terminal; "failed to initialize terminal" when it cannot.
  static Result<std::unique_ptr<Terminal>> open();
  /// Releases the curses screen (restoring first if that has not happened).
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Draws one frame of the UI (the terminal's own error when writing fails).
  Status draw(TuiApp& app);
  /// Waits up to `timeout` for a key; none on a timeout or an ignored event.
  /// The error carries its context ("terminal poll failed").
  Result<std::optional<Key>> poll_key(std::chrono::milliseconds timeout);
  /// Leaves raw mode and the alternate screen and shows the cursor; says so
  /// on stderr when that fails. Only the first call does anything.
  void restore();

 private:
  Terminal() = default;
  /// Writes `buf` to the screen; only changed cells go out.
  Status blit(const CellBuffer& buf);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vesk
