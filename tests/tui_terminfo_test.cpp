// Terminal descriptions amended for the screen and handed to curses in
// compiled form: what curses reads back, and what it then writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tui/terminfo.hpp"

// Last: the terminfo header defines a macro for every capability name.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace {

using vesk::TerminfoEntry;

/// Loads `name` with TERMINFO holding `compiled`, as the terminal start-up
/// does; the variable is put back afterwards.
std::optional<TerminfoEntry> load_from(const std::string& compiled, const char* name) {
  const char* before = std::getenv("TERMINFO");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TERMINFO", vesk::terminfo_value(compiled).c_str(), 1);
  std::optional<TerminfoEntry> entry = vesk::load_terminfo(name);
  if (saved)
    ::setenv("TERMINFO", saved->c_str(), 1);
  else
    ::unsetenv("TERMINFO");
  return entry;
}

// These entries come with every Debian system (ncurses-base).
const std::vector<const char*> TERMINALS = {"xterm", "xterm-256color", "linux", "vt100", "screen", "tmux-256color"};

// Curses falls back to its own database when it cannot read the value, so
// every entry carries a mark that only the compiled form has; with and
// without extra extended capabilities, the paddings of both parities occur.
TEST(TuiTerminfo, CompiledEntriesReadBackAsTheyWere) {
  for (const char* name : TERMINALS) {
    for (const bool extras : {false, true}) {
      std::optional<TerminfoEntry> entry = vesk::load_terminfo(name);
      ASSERT_TRUE(entry) << name;
      entry->set_string("smcup", "mark");
      if (extras) {
        entry->ext_booleans.emplace_back("Xa", 1);
        entry->ext_numbers.emplace_back("Xb", 7);
        entry->ext_strings.emplace_back("Xc", "odd");
        entry->ext_strings.emplace_back("Xd", std::nullopt);
      }
      const std::optional<std::string> compiled = vesk::compile_terminfo(*entry);
      ASSERT_TRUE(compiled) << name;
      const std::optional<TerminfoEntry> back = load_from(*compiled, name);
      ASSERT_TRUE(back) << name;
      EXPECT_EQ(back->string("smcup"), "mark") << name << " came from the database, not the value";
      EXPECT_TRUE(*back == *entry) << name << (extras ? " with extras" : "");
    }
  }
}

TEST(TuiTerminfo, AnEntryTooLargeForTheCompiledFormIsRefused) {
  std::optional<TerminfoEntry> entry = vesk::load_terminfo("xterm");
  ASSERT_TRUE(entry);
  entry->set_string("smcup", std::string(40000, 'x'));
  EXPECT_FALSE(vesk::compile_terminfo(*entry));
  entry->set_string("smcup", "");
  entry->ext_strings.emplace_back("Xl", std::string(40000, 'x'));
  EXPECT_FALSE(vesk::compile_terminfo(*entry));
}

std::string with_param(const std::optional<std::string>& cap, int value) {
  if (!cap) return "(absent)";
  const char* out = ::tiparm(cap->c_str(), value);
  return out ? out : "(error)";
}

// The screen's sequences, read back through curses from the amended entry.
// Without colours (NO_COLOR) the colour capabilities stay as they are; an
// entry that already has everything is not replaced at all, so its output
// does not change.
TEST(TuiTerminfo, AmendedEntriesGiveTheScreensSequences) {
  struct Case {
    const char* name;
    bool colours;
    bool changed;
    int colours_after;
  };
  const std::vector<Case> cases = {
      {"xterm", true, true, 16},          {"linux", true, true, 16},           {"vt100", true, true, 16},
      {"screen", true, true, 16},         {"xterm-256color", true, false, 256}, {"tmux-256color", true, false, 256},
      {"xterm", false, false, 8},         {"linux", false, true, 8},           {"vt100", false, true, -1},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + (c.colours ? "" : " without colours");
    std::optional<TerminfoEntry> entry = vesk::load_terminfo(c.name);
    ASSERT_TRUE(entry) << what;
    const TerminfoEntry before = *entry;
    EXPECT_EQ(vesk::amend_for_ui(*entry, c.colours), c.changed) << what;
    const std::optional<std::string> compiled = vesk::compile_terminfo(*entry);
    ASSERT_TRUE(compiled) << what;
    const std::optional<TerminfoEntry> got = load_from(*compiled, c.name);
    ASSERT_TRUE(got) << what;

    EXPECT_NE(got->string("smcup").value_or("").find("\x1b[?1049h"), std::string::npos) << what;
    EXPECT_NE(got->string("rmcup").value_or("").find("\x1b[?1049l"), std::string::npos) << what;
    EXPECT_NE(got->string("civis").value_or("").find("\x1b[?25l"), std::string::npos) << what;
    EXPECT_NE(got->string("cnorm").value_or("").find("\x1b[?25h"), std::string::npos) << what;
    EXPECT_EQ(got->number("colors").value_or(-1), c.colours_after) << what;
    if (c.colours) {
      EXPECT_TRUE(got->string("op")) << what;
      // Red, green, yellow, blue, cyan and bright black for dark gray.
      for (const auto& [colour, code] : std::vector<std::pair<int, std::string>>{
               {1, "\x1b[31m"}, {2, "\x1b[32m"}, {3, "\x1b[33m"}, {4, "\x1b[34m"}, {6, "\x1b[36m"}, {8, "\x1b[90m"}})
        EXPECT_EQ(with_param(got->string("setaf"), colour), code) << what << " colour " << colour;
    } else {
      EXPECT_EQ(got->string("setaf"), before.string("setaf")) << what;
    }
    // What the entry already did its own way is kept.
    if (before.string("civis").value_or("").find("\x1b[?25l") != std::string::npos) {
      EXPECT_EQ(got->string("civis"), before.string("civis")) << what;
    }
  }
}

}  // namespace
