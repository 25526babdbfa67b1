// What the curses key reader's codes become, and when colours are used.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

// The macro has to come before the curses header so that it declares the wide-character interface.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include "tui/terminal.hpp"

namespace {

using vesk::Key;
using vesk::KeyCode;

// The same number can mean different keys: with function set it is a curses KEY_ constant,
// otherwise a character, so 8 as a character is Backspace.
TEST(TuiTerminal, KeyCodesBecomeKeys) {
  struct Case {
    bool function;
    std::uint32_t code;
    std::optional<Key> key;
  };
  // Control characters become their letter with ctrl set (3 gives 'c', 17 gives 'q', 0 gives
  // space), while a resize gives no key at all and tab gives Other.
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
      {false, 0, Key::character(U' ', true)},  // Ctrl+Space
      {false, '\t', Key::of(KeyCode::Other)},
      {false, ' ', Key::character(U' ')},
      {false, 'Q', Key::character(U'Q')},
      {false, 0xe9, Key::character(U'\u00e9')},
  };
  for (const Case& c : cases) {
    const std::optional<Key> got = vesk::translate_key(c.function, c.code);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals; the code is
    // streamed to name the failing case.
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.code;
    if (!got) continue;
    EXPECT_EQ(got->code, c.key->code) << c.code;
    EXPECT_EQ(got->ch, c.key->ch) << c.code;
    EXPECT_EQ(got->ctrl, c.key->ctrl) << c.code;
  }
}

// Esc quits in the normal mode, so only the Esc key itself may read as Esc.
TEST(TuiTerminal, EscapeFollowedByInputIsNotTheEscKey) {
  using vesk::KeyRead;
  // rest holds the reads that follow the Esc, which is all translate_escape is given.
  struct Case {
    const char* what;
    std::vector<KeyRead> rest;
    Key key;
  };
  // A printable follower comes back as that character without ctrl, a function key as itself, and
  // an unrecognised sequence as Other, never Esc.
  const std::vector<Case> cases = {
      {"Esc alone", {}, Key::of(KeyCode::Esc)},
      {"Esc twice", {{false, 27}}, Key::of(KeyCode::Esc)},
      {"Alt+x", {{false, 'x'}}, Key::character(U'x')},
      {"Alt+5", {{false, '5'}}, Key::character(U'5')},
      {"Alt+Up sent as Esc Up", {{true, KEY_UP}}, Key::of(KeyCode::Up)},
      {"unknown CSI sequence", {{false, '['}, {false, '2'}, {false, '4'}, {false, ';'}, {false, '5'}, {false, '~'}},
       Key::of(KeyCode::Other)},
      {"unknown SS3 sequence", {{false, 'O'}, {false, 'Z'}}, Key::of(KeyCode::Other)},
  };
  for (const Case& c : cases) {
    const std::optional<Key> got = vesk::translate_escape(c.rest);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->code, c.key.code) << c.what;
    EXPECT_EQ(got->ch, c.key.ch) << c.what;
    EXPECT_EQ(got->ctrl, c.key.ctrl) << c.what;
  }
}

// A character whose width the terminal sees otherwise than the layout (or
// cannot print at all) would shift every later cell of its row.
TEST(TuiTerminal, CharactersTheTerminalMeasuresOtherwiseShowAsQuestionMarks) {
  struct Case {
    char32_t ch;
    unsigned width;
    // Width as the terminal reports it; -1 stands for a character it cannot print.
    int terminal_width;
    char32_t shown;
  };
  // Only matching widths keep the character, so U+2705 laid out as 1 but measured as 2 shows '?'.
  const std::vector<Case> cases = {
      {U'a', 1, 1, U'a'},          {U'\u6f22', 2, 2, U'\u6f22'},  {U'\u2705', 1, 2, U'?'},
      {U'\u6f22', 2, 1, U'?'},    {U'\u0378', 1, -1, U'?'},       {U'\u2500', 1, 1, U'\u2500'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk::shown_char(c.ch, c.width, c.terminal_width), c.shown) << static_cast<unsigned>(c.ch);
}

// Both null and empty leave colours on, and any other value turns them off, even "0".
TEST(TuiTerminal, NoColorWithAValueTurnsColoursOff) {
  EXPECT_TRUE(vesk::colours_wanted(nullptr));
  EXPECT_TRUE(vesk::colours_wanted(""));
  EXPECT_FALSE(vesk::colours_wanted("1"));
  EXPECT_FALSE(vesk::colours_wanted("0"));
}

}  // namespace
