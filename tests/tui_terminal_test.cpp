// What the curses key reader's codes become, and when colours are used.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include "tui/terminal.hpp"

namespace {

using vesk::Key;
using vesk::KeyCode;

TEST(TuiTerminal, KeyCodesBecomeKeys) {
  struct Case {
    bool function;
    std::uint32_t code;
    std::optional<Key> key;
  };
  const std::vector<Case> cases = {
      {true, KEY_UP, Key::of(KeyCode::Up)},
      {true, KEY_DOWN, Key::of(KeyCode::Down)},
      {true, KEY_ENTER, Key::of(KeyCode::Enter)},
      {true, KEY_BACKSPACE, Key::of(KeyCode::Backspace)},
      {true, KEY_RESIZE, std::nullopt},
      {true, KEY_F(1), Key::of(KeyCode::Other)},
      {false, '\n', Key::of(KeyCode::Enter)},
      {false, '\r', Key::of(KeyCode::Enter)},
      {false, 27, Key::of(KeyCode::Esc)},
      {false, 127, Key::of(KeyCode::Backspace)},
      {false, 8, Key::of(KeyCode::Backspace)},
      {false, 3, Key::character(U'c', true)},  // Ctrl+C in raw mode
      {false, 17, Key::character(U'q', true)},
      {false, '\t', Key::of(KeyCode::Other)},
      {false, ' ', Key::character(U' ')},
      {false, 'Q', Key::character(U'Q')},
      {false, 0xe9, Key::character(U'\u00e9')},
  };
  for (const Case& c : cases) {
    const std::optional<Key> got = vesk::translate_key(c.function, c.code);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.code;
    if (!got) continue;
    EXPECT_EQ(got->code, c.key->code) << c.code;
    EXPECT_EQ(got->ch, c.key->ch) << c.code;
    EXPECT_EQ(got->ctrl, c.key->ctrl) << c.code;
  }
}

TEST(TuiTerminal, NoColorWithAValueTurnsColoursOff) {
  EXPECT_TRUE(vesk::colours_wanted(nullptr));
  EXPECT_TRUE(vesk::colours_wanted(""));
  EXPECT_FALSE(vesk::colours_wanted("1"));
  EXPECT_FALSE(vesk::colours_wanted("0"));
}

}  // namespace
