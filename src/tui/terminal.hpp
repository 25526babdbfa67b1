#pragma once
// The real terminal under the UI: curses set-up and restore, key reading and
// writing composed frames.
#include <chrono>
#include <memory>
#include <optional>

#include "app_error.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"

namespace vesk {

/// A key press from what the curses key reader returned (`is_function_key`
/// for a key code rather than a character); none for what the UI ignores
/// (a resize, for one).
std::optional<Key> translate_key(bool is_function_key, std::uint32_t code);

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
