#include "tui/terminal.hpp"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tui/screen.hpp"
#include "tui/terminfo.hpp"

// Last: curses defines many short macro names.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

// The curses macros (A_BOLD, COLOR_PAIR, getmaxyx, ...) expand to C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"

namespace vesk {
namespace {

// What the abort hook needs, kept where a signal handler may read it.
int g_tty_fd = -1;
struct termios g_saved_termios {};
struct sigaction g_previous_abort {};
volatile sig_atomic_t g_hook_installed = 0;

constexpr std::string_view LEAVE_SCREEN = "\x1b[?1049l\x1b[?25h";

/// Puts the terminal back before an abort ends the process, then hands the
/// signal on to whatever handled it before. Async-signal-safe calls only.
extern "C" void restore_on_abort(int) {
  if (g_hook_installed) {
    g_hook_installed = 0;
    if (g_tty_fd >= 0) (void)tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
    (void)!::write(STDOUT_FILENO, LEAVE_SCREEN.data(), LEAVE_SCREEN.size());
    (void)sigaction(SIGABRT, &g_previous_abort, nullptr);
    (void)raise(SIGABRT);  // delivered to the previous handler once this one returns
  }
}

void install_abort_hook(int tty_fd) {
  g_tty_fd = tty_fd;
  if (tcgetattr(tty_fd, &g_saved_termios) != 0) g_tty_fd = -1;
  struct sigaction action {};
  action.sa_handler = restore_on_abort;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGABRT, &action, &g_previous_abort) == 0) g_hook_installed = 1;
}

void remove_abort_hook() {
  if (!g_hook_installed) return;
  g_hook_installed = 0;
  (void)sigaction(SIGABRT, &g_previous_abort, nullptr);
}

/// Curses needs a UTF-8 character type for the box and symbol characters.
void use_utf8_locale() {
  std::setlocale(LC_CTYPE, "");
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

/// Starts curses on terminal `term_name` from its entry amended with what the
/// screen writes whatever the entry says (amend_for_ui); curses reads the
/// amended entry from TERMINFO, which is put back at once. Null when there is
/// no entry: newterm would fail too, and leak its set-up.
SCREEN* open_screen(const char* term_name, bool colours, std::FILE* input) {
  std::optional<TerminfoEntry> entry = load_terminfo(term_name);
  if (!entry) return nullptr;
  std::optional<std::string> compiled;
  if (amend_for_ui(*entry, colours)) compiled = compile_terminfo(*entry);
  if (!compiled) return newterm(nullptr, stdout, input);
  // The engine and signal threads read no environment variable.
  const char* const previous = std::getenv("TERMINFO");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  (void)setenv("TERMINFO", terminfo_value(*compiled).c_str(), 1);
  SCREEN* const screen = newterm(nullptr, stdout, input);
  if (saved)
    (void)setenv("TERMINFO", saved->c_str(), 1);
  else
    (void)unsetenv("TERMINFO");
  return screen;
}

// Colour pair numbers.
constexpr short PAIR_RED = 1, PAIR_GREEN = 2, PAIR_YELLOW = 3, PAIR_BLUE = 4, PAIR_CYAN = 5, PAIR_GRAY = 6;

}  // namespace

std::optional<Key> translate_key(bool is_function_key, std::uint32_t code) {
  if (is_function_key) {
    switch (code) {
      case KEY_UP:
        return Key::of(KeyCode::Up);
      case KEY_DOWN:
        return Key::of(KeyCode::Down);
      case KEY_ENTER:
        return Key::of(KeyCode::Enter);
      case KEY_BACKSPACE:
        return Key::of(KeyCode::Backspace);
      case KEY_RESIZE:
        return std::nullopt;  // the next draw picks up the size
      default:
        return Key::of(KeyCode::Other);
    }
  }
  switch (code) {
    case '\n':
    case '\r':
      return Key::of(KeyCode::Enter);
    case 27:
      return Key::of(KeyCode::Esc);
    case 127:
    case 8:
      return Key::of(KeyCode::Backspace);
    case '\t':
      return Key::of(KeyCode::Other);
    default:
      break;
  }
  if (code == 0) return Key::character(U' ', true);  // Ctrl+Space
  // Raw mode hands Ctrl+letter over as codes 1 to 26.
  if (code >= 1 && code <= 26) return Key::character(U'a' + (code - 1), true);
  if (code < 32) return Key::of(KeyCode::Other);
  return Key::character(static_cast<char32_t>(code));
}

char32_t shown_char(char32_t ch, unsigned width, int terminal_width) {
  return terminal_width == static_cast<int>(width) ? ch : U'?';
}

std::optional<Key> translate_escape(const std::vector<KeyRead>& rest) {
  if (rest.empty()) return Key::of(KeyCode::Esc);
  if (rest.size() == 1) return translate_key(rest[0].is_function_key, rest[0].code);
  return Key::of(KeyCode::Other);
}

bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

struct Terminal::State {
  SCREEN* screen = nullptr;
  std::FILE* input = nullptr;
  bool own_input = false;
  bool restored = false;
  bool colours = false;
  bool gray_is_colour = false;
};

Result<std::unique_ptr<Terminal>> Terminal::open() {
  use_utf8_locale();
  std::unique_ptr<Terminal> term(new Terminal());
  term->state_ = std::make_unique<State>();
  State& s = *term->state_;
  if (isatty(STDIN_FILENO)) {
    s.input = stdin;
  } else {
    s.input = std::fopen("/dev/tty", "r");
    s.own_input = true;
    if (s.input == nullptr)
      return std::unexpected(AppError("failed to initialize terminal", AppError::os(errno)));
  }
  // Without TERM curses cannot work; asking it anyway only leaks its set-up.
  const char* term_name = std::getenv("TERM");
  if (term_name == nullptr || *term_name == '\0') {
    if (s.own_input) std::fclose(s.input);
    s.input = nullptr;
    return std::unexpected(AppError("failed to initialize terminal"));
  }
  const bool colours = colours_wanted(std::getenv("NO_COLOR"));
  install_abort_hook(fileno(s.input));
  s.screen = open_screen(term_name, colours, s.input);
  if (s.screen == nullptr) {
    remove_abort_hook();
    if (s.own_input) std::fclose(s.input);
    s.input = nullptr;
    return std::unexpected(AppError("failed to initialize terminal"));
  }
  set_term(s.screen);
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  set_escdelay(25);  // Esc on its own must not wait a second
  s.colours = colours && has_colors();
  if (s.colours) {
    start_color();
    const bool defaults = use_default_colors() == OK;
    const short background = defaults ? -1 : COLOR_BLACK;
    init_pair(PAIR_RED, COLOR_RED, background);
    init_pair(PAIR_GREEN, COLOR_GREEN, background);
    init_pair(PAIR_YELLOW, COLOR_YELLOW, background);
    init_pair(PAIR_BLUE, COLOR_BLUE, background);
    init_pair(PAIR_CYAN, COLOR_CYAN, background);
    // Dark gray is bright black; only an entry that could not be amended
    // leaves fewer colours, and then it is dim default text.
    s.gray_is_colour = COLORS >= 16;
    init_pair(PAIR_GRAY, s.gray_is_colour ? 8 : defaults ? -1 : COLOR_WHITE, background);
  }
  (void)fflush(stdout);
  return term;
}

Terminal::~Terminal() {
  if (!state_ || state_->screen == nullptr) return;
  restore();
  delscreen(state_->screen);
  if (state_->own_input && state_->input != nullptr) std::fclose(state_->input);
}

void Terminal::restore() {
  if (state_->restored) return;
  state_->restored = true;
  if (endwin() == ERR) std::fprintf(stderr, "Failed to restore terminal: %s\n", std::strerror(EIO));
  (void)fflush(stdout);
  remove_abort_hook();
}

Status Terminal::draw(TuiApp& app) {
  int height = 0;
  int width = 0;
  getmaxyx(stdscr, height, width);
  if (height < 0 || width < 0) return std::unexpected(AppError::os(EIO));
  CellBuffer buf(static_cast<std::uint16_t>(std::min(width, 0xffff)),
                 static_cast<std::uint16_t>(std::min(height, 0xffff)));
  const ScreenInput input =
      gather_screen_input(*app.engine_handle.status, *app.log_sink, log_rows_for(buf.height()));
  compose_screen(buf, app, input);
  return blit(buf);
}

Status Terminal::blit(const CellBuffer& buf) {
  const State& s = *state_;
  curs_set(0);
  for (std::uint16_t y = 0; y < buf.height(); ++y) {
    bool pad = false;  // the wide character before was replaced by a narrow one
    for (std::uint16_t x = 0; x < buf.width(); ++x) {
      const Cell& cell = buf.at(x, y);
      // Covered by the wide character before it, unless that was replaced.
      if (cell.continuation && !std::exchange(pad, false)) continue;
      const bool wide = x + 1 < buf.width() && buf.at(x + 1, y).continuation;
      char32_t ch = cell.continuation ? U' ' : cell.ch;
      if (!cell.continuation) {
        // A character the terminal measures differently from the layout
        // would shift the rest of the row; it shows as "?" instead.
        ch = shown_char(ch, wide ? 2 : 1, ::wcwidth(static_cast<wchar_t>(ch)));
        pad = wide && ch != cell.ch;
      }
      attr_t attrs = A_NORMAL;
      if (cell.style.bold) attrs |= A_BOLD;
      if (cell.style.underline) attrs |= A_UNDERLINE;
      if (cell.style.reverse) attrs |= A_REVERSE;
      short pair = 0;
      if (s.colours) {
        switch (cell.style.fg) {
          case Color::Red:
            pair = PAIR_RED;
            break;
          case Color::Green:
            pair = PAIR_GREEN;
            break;
          case Color::Yellow:
            pair = PAIR_YELLOW;
            break;
          case Color::Blue:
            pair = PAIR_BLUE;
            break;
          case Color::Cyan:
            pair = PAIR_CYAN;
            break;
          case Color::DarkGray:
            pair = PAIR_GRAY;
            if (!s.gray_is_colour) attrs |= A_DIM;
            break;
          case Color::None:
          case Color::Reset:
            break;
        }
      }
      const wchar_t text[2] = {static_cast<wchar_t>(ch), L'\0'};
      cchar_t cc;
      setcchar(&cc, text, attrs, pair, nullptr);
      // The bottom-right cell reports an error after it is drawn; ignore it.
      (void)mvwadd_wch(stdscr, y, x, &cc);
    }
  }
  errno = 0;
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR)
    return std::unexpected(AppError::os(errno != 0 ? errno : EIO));
  return {};
}

Result<std::optional<Key>> Terminal::poll_key(std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  wtimeout(stdscr, static_cast<int>(timeout.count()));
  wint_t code = 0;
  const int got = wget_wch(stdscr, &code);
  if (got == ERR) {
    // A timeout comes back after the full wait; an early ERR with the input
    // hung up or gone is a dead terminal, not "no key".
    if (std::chrono::steady_clock::now() - started < timeout / 2) {
      pollfd p{fileno(state_->input), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return std::unexpected(AppError("terminal poll failed", AppError::os(EIO)));
    }
    return std::optional<Key>{};
  }
  if (got == OK && code == 27) {
    // Curses hands on an Esc it could not match to a known sequence, and
    // Alt+key arrives as Esc and the key: neither is the Esc key (which quits).
    // Only what is already waiting counts, and only as far as one key goes:
    // the key after it, or an escape sequence up to its final character.
    wtimeout(stdscr, 0);
    const auto read_waiting = []() -> std::optional<KeyRead> {
      wint_t next = 0;
      const int r = wget_wch(stdscr, &next);
      if (r == ERR) return std::nullopt;
      return KeyRead{r == KEY_CODE_YES, static_cast<std::uint32_t>(next)};
    };
    std::vector<KeyRead> rest;
    if (std::optional<KeyRead> first = read_waiting()) {
      const bool plain = !first->is_function_key;
      if (plain && first->code == 27) {
        (void)unget_wch(27);  // Esc twice: two Esc keys
      } else {
        rest.push_back(*first);
        if (plain && first->code == 'O') {
          if (auto final = read_waiting()) rest.push_back(*final);
        } else if (plain && first->code == '[') {
          while (rest.size() < 32) {
            std::optional<KeyRead> more = read_waiting();
            if (!more) break;
            rest.push_back(*more);
            if (!more->is_function_key && more->code >= 0x40 && more->code <= 0x7e) break;
          }
        }
      }
    }
    return translate_escape(rest);
  }
  return translate_key(got == KEY_CODE_YES, static_cast<std::uint32_t>(code));
}

}  // namespace vesk
