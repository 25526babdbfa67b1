// `tui` end to end: the real binary in a tmux pane of its own (a private tmux
// server per test), driven with send-keys and read with capture-pane. Output
// goes only to loopback: the socket is bound to 127.0.0.1 and every target
// is a 127.0.7.N address.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bundle_writer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netns.hpp>
#include <process.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace dt = dmxshow::testing;
using vesk::testing::run_process;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool tmux_available() { return run_process({"tmux", "-V"}).status == 0; }

/// A bundle of two Art-Net surfaces aimed at 127.0.7.1 and 127.0.7.2.
std::filesystem::path write_show(const dt::TempDir& tmp) {
  dt::BundleDescription desc = dt::BundleDescription::simple(2, 40);
  desc.name = "E2E Show";
  desc.surfaces[0].universes = {1};
  desc.surfaces[0].targetIp = "127.0.7.1";
  dmxshow::SurfaceBinding second = desc.surfaces[0];
  second.id = "s2";
  second.name = "Surface 2";
  second.targetIp = "127.0.7.2";
  second.universes = {2};
  desc.surfaces.push_back(second);
  desc.universes[1].surfaceId = "s2";
  const auto dir = tmp.path() / "show.dmxshow";
  dt::write_bundle(dir, desc);
  return dir;
}

/// What the shell shows before the player starts, and again once it has ended.
const std::string SHELL_LINE = "shell screen before the player";

/// One tmux server and session running the player, killed at the end. `env`
/// ("NAME=value") is added to the player's environment; the pane's output
/// from the player's start on is recorded.
class TmuxPlayer {
 public:
  TmuxPlayer(const dt::TempDir& tmp, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : socket_("vesk-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_id++)),
        err_(tmp.path() / "stderr.txt"),
        exit_(tmp.path() / "exit.txt"),
        pid_(tmp.path() / "pid.txt"),
        stty_before_(tmp.path() / "stty-before.txt"),
        stty_after_(tmp.path() / "stty-after.txt"),
        go_(tmp.path() / "go"),
        output_(tmp.path() / "output.bin") {
    // The player starts once the recording runs.
    std::string command = "stty -g > '" + stty_before_.string() + "'; echo '" + SHELL_LINE + "'; until [ -e '" +
                          go_.string() + "' ]; do sleep 0.05; done; env";
    for (const auto& e : env) command += " '" + e + "'";
    command += " sh -c 'echo $$ > \"" + pid_.string() + "\"; exec \"$0\" \"$@\"' '" VESK_PLAYER_BIN "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2> '" + err_.string() + "'; echo $? > '" + exit_.string() + "'; stty -g > '" +
               stty_after_.string() + "'; sleep 60";
    // The shell's line is on the screen before the recording starts.
    started_ = run_process({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y",
                            "35", "-s", "tui", command})
                       .status == 0 &&
               wait_for_screen(SHELL_LINE) &&
               run_process({"tmux", "-L", socket_, "pipe-pane", "-t", "tui", "cat > '" + output_.string() + "'"})
                       .status == 0 &&
               std::ofstream(go_).good();
  }
  ~TmuxPlayer() { (void)run_process({"tmux", "-L", socket_, "kill-server"}); }

  bool started() const { return started_; }
  std::string screen() const {
    return run_process({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "tui"}).out;
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "send-keys", "-t", "tui"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    (void)run_process(argv);
  }
  /// Gives the pane a new size, as a terminal window resized by hand does.
  bool resize(int width, int height) const {
    return run_process({"tmux", "-L", socket_, "resize-window", "-t", "tui", "-x", std::to_string(width), "-y",
                        std::to_string(height)})
               .status == 0;
  }
  /// Waits until the pane shows `needle`.
  bool wait_for_screen(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  /// Waits for the player to end and returns its exit status text.
  std::string wait_exit(std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The stty line runs right after the status is written.
      if (std::filesystem::exists(stty_after_) && !read_file(stty_after_).empty()) return read_file(exit_);
      std::this_thread::sleep_for(50ms);
    }
    return "timeout";
  }
  std::string stderr_text() const { return read_file(err_); }
  /// The bytes the pane received since the player started.
  std::string output() const { return read_file(output_); }
  /// Waits until the recording holds `needle` and then grows no more for a
  /// while; the recording as it is then.
  std::string settled_output(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last = output();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      std::string now = output();
      if (now != last) {
        last = std::move(now);
        last_change = std::chrono::steady_clock::now();
      } else if (last.find(needle) != std::string::npos &&
                 std::chrono::steady_clock::now() - last_change >= 500ms) {
        break;
      }
    }
    return last;
  }
  int pid() const { return std::stoi(read_file(pid_)); }
  bool tty_restored() const { return read_file(stty_before_) == read_file(stty_after_); }

 private:
  static inline int next_id = 0;
  std::string socket_;
  std::filesystem::path err_, exit_, pid_, stty_before_, stty_after_, go_, output_;
  bool started_ = false;
};

/// Once the player has ended: its last bytes left the alternate screen and
/// showed the cursor again, and the shell's own screen is back.
void expect_shell_screen_back(const TmuxPlayer& player) {
  EXPECT_TRUE(player.wait_for_screen(SHELL_LINE)) << player.screen();
  EXPECT_EQ(player.screen().find("Vesk Player"), std::string::npos) << player.screen();
  const auto left = [](const std::string& out) {
    const std::size_t screen = out.rfind("\x1b[?1049l");
    const std::size_t cursor = out.rfind("\x1b[?25h");
    return screen != std::string::npos && screen > out.rfind("\x1b[?1049h") && cursor != std::string::npos &&
           cursor > out.rfind("\x1b[?25l");
  };
  // The recording can trail the screen a little.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!left(player.output()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(left(player.output()));
}

std::string line_with(const std::string& screen, const std::string& needle) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) return line;
  return "";
}

TEST(E2eTui, ShowsTheShowEditsSavesAndQuitsCleanly) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  dt::TempDir tmp;
  const auto show = write_show(tmp);
  TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"});
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(player.wait_for_screen("Surface 2")) << player.screen();
  std::string screen = player.screen();
  EXPECT_NE(screen.find("┌ Vesk Player "), std::string::npos) << screen;
  EXPECT_NE(screen.find("│E2E Show   30 fps · 40 frames · 0:01 · 2 universes · 2 surfaces"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("│STOPPED   frame 0/40 (0:00)   loop 0/∞"), std::string::npos) << screen;
  EXPECT_NE(screen.find("interface 127.0.0.1   master 100%   speed 1.00×   window always"),
            std::string::npos);
  EXPECT_NE(line_with(screen, "Surface 1").find("▶ Surface 1"), std::string::npos) << screen;
  EXPECT_NE(line_with(screen, "Surface 1").find("127.0.7.1:6454"), std::string::npos) << screen;

  // Down, then edit the target of Surface 2.
  player.keys({"Down", "Enter"});
  ASSERT_TRUE(player.wait_for_screen("Target IP (empty = unset")) << player.screen();
  player.keys({"BSpace", "9", "Enter"});
  ASSERT_TRUE(player.wait_for_screen("127.0.7.9:6454")) << player.screen();
  EXPECT_NE(line_with(player.screen(), "Surface 2").find("▶ Surface 2"), std::string::npos);
  EXPECT_TRUE(player.wait_for_screen("unsaved changes"));

  player.keys({"s"});
  ASSERT_TRUE(player.wait_for_screen("bindings saved")) << player.screen();
  EXPECT_TRUE(player.wait_for_screen("INFO  saved ")) << player.screen();  // in the log pane
  EXPECT_NE(read_file(show / "bindings.json").find("127.0.7.9"), std::string::npos);

  player.keys({"q"});
  EXPECT_EQ(player.wait_exit(), "0\n");
  EXPECT_TRUE(player.tty_restored());
  EXPECT_EQ(player.screen().find("Vesk Player"), std::string::npos)
      << player.screen();  // normal screen again
  const std::string err = player.stderr_text();
  EXPECT_NE(err.find("INFO  opened 'E2E Show'"), std::string::npos) << err;  // before the UI took over
  EXPECT_EQ(err.find("saved "), std::string::npos) << err;                   // went to the pane
  EXPECT_EQ(err.find("\x1b"), std::string::npos);                            // no screen output on stderr
}

TEST(E2eTui, AutostartPlaysAndSpaceStops) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  dt::TempDir tmp;
  const auto show = write_show(tmp);
  TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1", "--autostart"});
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(player.wait_for_screen("│PLAYING")) << player.screen();
  EXPECT_TRUE(player.wait_for_screen("playback started: 2 routed universes to 2 surfaces"))
      << player.screen();
  player.keys({"Space"});
  ASSERT_TRUE(player.wait_for_screen("│STOPPED")) << player.screen();
  EXPECT_TRUE(player.wait_for_screen("INFO  playback stopped")) << player.screen();
  player.keys({"Escape"});
  EXPECT_EQ(player.wait_exit(), "0\n");
  EXPECT_TRUE(player.tty_restored());
}

// Unlike the others this test sends outside loopback, but only inside a
// network namespace of its own, where the player and its tmux server run: the
// egress interface is deleted and made again with the same name and address.
// The UI keeps the operator's address and makes a fresh socket on it, so that
// multicast, whose interface the old socket held, resumes with unicast.
TEST(E2eTui, MulticastAndUnicastResumeWhenTheInterfaceIsMadeAgain) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  namespace egress_pair = vesk::testing::egress_pair;
  dt::TempDir tmp;
  const auto show = tmp.path() / "show.dmxshow";
  dt::write_bundle(show, egress_pair::show());
  const std::string why = vesk::testing::in_private_network(egress_pair::setup(), [&] {
    TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "vp", "--autostart"});
    ASSERT_TRUE(player.started());
    {
      vesk::testing::PairReceivers rx;
      ASSERT_TRUE(rx.wait_for_both(20s)) << player.screen();
    }
    ASSERT_TRUE(egress_pair::recreate());
    const auto back = std::chrono::steady_clock::now();
    vesk::testing::PairReceivers rx;
    EXPECT_TRUE(rx.wait_for_both(10s)) << player.screen();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
    EXPECT_TRUE(player.wait_for_screen("keep failing; rebinding to 10.78.0.1")) << player.screen();
    EXPECT_TRUE(player.wait_for_screen("output socket bound to 10.78.0.1")) << player.screen();
    player.keys({"q"});
    EXPECT_EQ(player.wait_exit(), "0\n");
    EXPECT_TRUE(player.tty_restored());
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// In namespaces of their own, as above: the address of the interface named by
// --bind changes (a DHCP renewal). Until the operator picks an interface the
// UI follows it as `play` does, and `s` saves the address in effect; a pick
// with `i` is kept.
TEST(E2eTui, AnAddressThatChangesIsFollowedUntilTheOperatorPicks) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  namespace egress_pair = vesk::testing::egress_pair;
  struct Case {
    const char* what;
    bool pick;
    const char* saved;
  };
  const Case cases[] = {
      {"the interface named at start", false, "10.78.0.7"},
      {"the operator's pick", true, "10.78.0.1"},
  };
  dt::TempDir tmps[std::size(cases)];
  const std::string why = vesk::testing::in_private_networks(std::size(cases), egress_pair::setup(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto show = tmps[i].path() / "show.dmxshow";
    dt::write_bundle(show, egress_pair::show());
    TmuxPlayer player(tmps[i], {"tui", show.string(), "--bind", "vp", "--autostart"});
    ASSERT_TRUE(player.started());
    {
      vesk::testing::PairReceivers rx;
      ASSERT_TRUE(rx.wait_for_both(20s)) << player.screen();
    }
    if (c.pick) {
      // The picker opens on vp's entry; Enter picks it.
      player.keys({"i"});
      ASSERT_TRUE(player.wait_for_screen("Any interface (OS routing)")) << player.screen();
      player.keys({"Enter"});
      ASSERT_TRUE(player.wait_for_screen("unsaved changes")) << player.screen();
    }
    ASSERT_EQ(std::system("ip addr del 10.78.0.1/24 dev vp && ip addr add 10.78.0.7/24 dev vp"), 0);
    if (c.pick) {
      // Well past the 5 s after which the name would have been followed.
      std::this_thread::sleep_for(7s);
      EXPECT_EQ(player.screen().find("rebinding to 10.78.0.7"), std::string::npos) << player.screen();
    } else {
      vesk::testing::PairReceivers rx;
      EXPECT_TRUE(rx.wait_for_both(10s)) << player.screen();
      EXPECT_TRUE(player.wait_for_screen("sends from 10.78.0.1 keep failing; rebinding to 10.78.0.7"))
          << player.screen();
      EXPECT_TRUE(player.wait_for_screen("output socket bound to 10.78.0.7")) << player.screen();
    }
    player.keys({"s"});
    ASSERT_TRUE(player.wait_for_screen("bindings saved")) << player.screen();
    EXPECT_NE(read_file(show / "bindings.json").find(std::string("\"") + c.saved + "\""), std::string::npos)
        << read_file(show / "bindings.json");
    player.keys({"q"});
    EXPECT_EQ(player.wait_exit(), "0\n");
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The terminal of the tmux pane, and the Linux console's, whose entry has no
// alternate screen.
const std::vector<std::string> EXIT_TERMINALS = {"tmux-256color", "linux"};

TEST(E2eTui, SigtermEndsTheUiWithStatus0) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string& term : EXIT_TERMINALS) {
    SCOPED_TRACE(term);
    dt::TempDir tmp;
    const auto show = write_show(tmp);
    TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1", "--autostart"}, {"TERM=" + term});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.wait_for_screen("│PLAYING")) << player.screen();
    ASSERT_EQ(::kill(player.pid(), SIGTERM), 0);
    EXPECT_EQ(player.wait_exit(), "0\n");
    EXPECT_TRUE(player.tty_restored());
    expect_shell_screen_back(player);
  }
}

TEST(E2eTui, AnAbortRestoresTheTerminalFirst) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string& term : EXIT_TERMINALS) {
    SCOPED_TRACE(term);
    dt::TempDir tmp;
    const auto show = write_show(tmp);
    TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"}, {"TERM=" + term});
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.wait_for_screen("Surface 2")) << player.screen();
    ASSERT_EQ(::kill(player.pid(), SIGABRT), 0);
    EXPECT_EQ(player.wait_exit(), std::to_string(128 + SIGABRT) + "\n");
    EXPECT_TRUE(player.tty_restored());
    expect_shell_screen_back(player);
  }
}

// Alt+key reaches curses as Esc and the key; it must not read as Esc, which
// quits. A name the terminal measures otherwise must not shift the row.
TEST(E2eTui, AltKeysDoNotQuitAndOddNamesKeepTheTableAligned) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  dt::TempDir tmp;
  dt::BundleDescription desc = dt::BundleDescription::simple(1, 40);
  desc.surfaces[0].name = "Stage \u2705 \u6f22\u5b57 end";
  desc.surfaces[0].targetIp = "127.0.7.1";
  const auto show = tmp.path() / "odd.dmxshow";
  dt::write_bundle(show, desc);
  TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"});
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(player.wait_for_screen(" end")) << player.screen();
  // The row still ends at the table's right border.
  const std::string row = line_with(player.screen(), " end");
  ASSERT_GE(row.size(), 3u);
  EXPECT_EQ(row.substr(row.size() - 3), "\u2502") << player.screen();
  player.keys({"M-x"});  // mutes, as "x" does
  EXPECT_TRUE(player.wait_for_screen("muted")) << player.screen();
  EXPECT_TRUE(player.wait_for_screen("unsaved changes")) << player.screen();
  player.keys({"q"});  // quits at once and never saves
  EXPECT_EQ(player.wait_exit(), "0\n");
  EXPECT_TRUE(player.tty_restored());
  EXPECT_FALSE(std::filesystem::exists(show / "bindings.json"));
}

// A table scrolled to its last surface on a small pane shows every surface
// again once the pane grows, the selection still marked.
TEST(E2eTui, AGrownPaneShowsTheSurfacesAboveTheSelection) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  dt::TempDir tmp;
  dt::BundleDescription desc = dt::BundleDescription::simple(12, 40);
  const dmxshow::SurfaceBinding base = desc.surfaces[0];
  desc.surfaces.clear();
  for (std::uint16_t i = 0; i < 12; ++i) {
    dmxshow::SurfaceBinding s = base;
    s.id = "s" + std::to_string(i + 1);
    s.name = "Zone " + std::to_string(i + 1);  // fits the narrow name column at 60 columns
    s.targetIp = "127.0.7." + std::to_string(i + 1);
    s.universes = {static_cast<std::uint16_t>(i + 1)};
    desc.universes[i].surfaceId = s.id;
    desc.surfaces.push_back(s);
  }
  const auto show = tmp.path() / "zones.dmxshow";
  dt::write_bundle(show, desc);
  TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"});
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(player.wait_for_screen("Zone 12")) << player.screen();

  ASSERT_TRUE(player.resize(60, 16));
  player.keys(std::vector<std::string>(11, "j"));
  // One table row at this height: only the selected last surface shows.
  ASSERT_TRUE(player.wait_for_screen("▶ Zone 12")) << player.screen();
  EXPECT_EQ(player.screen().find("Zone 11"), std::string::npos) << player.screen();

  ASSERT_TRUE(player.resize(120, 40));
  const auto all_shown = [](const std::string& screen) {
    for (int i = 1; i <= 12; ++i)
      if (line_with(screen, "Zone " + std::to_string(i) + " ").empty()) return false;
    return true;
  };
  std::string screen = player.screen();
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !all_shown(screen) && std::chrono::steady_clock::now() < deadline; screen = player.screen())
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(all_shown(screen)) << screen;
  EXPECT_NE(line_with(screen, "Zone 12 ").find("▶ Zone 12"), std::string::npos) << screen;
  EXPECT_NE(line_with(screen, "Zone 1 ").find("  Zone 1 "), std::string::npos) << screen;
  EXPECT_LT(screen.find("Zone 1 "), screen.find("Zone 12 "));

  player.keys({"q"});
  EXPECT_EQ(player.wait_exit(), "0\n");
  EXPECT_TRUE(player.tty_restored());
}

/// The parameters of every SGR sequence ("\e[...m") in `bytes`, with the
/// position where it starts; an empty parameter reads as 0.
std::vector<std::pair<std::size_t, std::vector<int>>> sgr_sequences(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::vector<int>>> found;
  for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
    const std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || bytes[end] != 'm') continue;
    std::vector<int> params;
    std::istringstream in(bytes.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(in, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
    if (params.empty()) params.push_back(0);
    found.emplace_back(at, params);
  }
  return found;
}

bool is_foreground_colour(int p) { return (p >= 30 && p <= 37) || (p >= 90 && p <= 97); }

// The terminals of venue boxes (the Linux console, old ssh clients) have
// entries without the alternate screen, the cursor sequences or bright
// colours; the screen writes them anyway. NO_COLOR still turns colours off.
TEST(E2eTui, EveryTerminalGetsTheAlternateScreenTheCursorAndThePalette) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* term;
    bool no_color;
  };
  const std::vector<Case> cases = {{"xterm", false}, {"linux", false}, {"vt100", false}, {"linux", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + (c.no_color ? " with NO_COLOR" : ""));
    dt::TempDir tmp;
    const auto show = write_show(tmp);
    std::vector<std::string> env = {std::string("TERM=") + c.term};
    if (c.no_color) env.push_back("NO_COLOR=1");
    TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"}, env);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.wait_for_screen("Surface 2")) << player.screen();
    const std::string drawn = player.settled_output("space start/stop");

    const std::size_t frame = drawn.find("Vesk Player");
    ASSERT_NE(frame, std::string::npos);
    EXPECT_LT(drawn.find("\x1b[?1049h"), frame);
    EXPECT_NE(drawn.find("\x1b[?25l"), std::string::npos);

    const auto sgr = sgr_sequences(drawn);
    std::vector<int> colours;
    for (const auto& [at, params] : sgr) {
      for (const int p : params) {
        EXPECT_NE(p, 2) << "dim text";
        if (is_foreground_colour(p)) colours.push_back(p);
      }
    }
    if (c.no_color) {
      EXPECT_TRUE(colours.empty()) << ::testing::PrintToString(colours);
    } else {
      // Only the palette entries the screen names: red, green, yellow, blue,
      // cyan and dark gray as bright black.
      for (const int p : colours) EXPECT_TRUE(p == 31 || p == 32 || p == 33 || p == 34 || p == 36 || p == 90) << p;
      EXPECT_NE(std::find(colours.begin(), colours.end(), 31), colours.end());  // STOPPED
      // The footer is dark gray.
      const std::size_t footer = drawn.find("space start/stop");
      std::vector<int> last_before_footer;
      for (const auto& [at, params] : sgr)
        if (at < footer) last_before_footer = params;
      EXPECT_NE(std::find(last_before_footer.begin(), last_before_footer.end(), 90), last_before_footer.end());
    }

    // Nothing changes while stopped, so nothing is written.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(player.output().size(), drawn.size());

    player.keys({"q"});
    EXPECT_EQ(player.wait_exit(), "0\n");
    EXPECT_TRUE(player.tty_restored());
    expect_shell_screen_back(player);
  }
}

TEST(E2eTui, WithoutAUsableTerminalTheErrorReachesStderr) {
  dt::TempDir tmp;
  const auto show = write_show(tmp);
  vesk::testing::RunOptions options;
  options.unset_env = {"TERM"};
  options.timeout = 20s;
  const auto r = run_process({VESK_PLAYER_BIN, "tui", show.string(), "--bind", "127.0.0.1"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("INFO  opened 'E2E Show'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR failed to initialize terminal"), std::string::npos) << r.err;
}

// On a terminal, but without a terminal type curses knows.
TEST(E2eTui, AnUnsetOrUnknownTermEndsWithTheTerminalError) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::vector<std::string>> cases = {{"-u", "TERM"}, {"TERM=no-such-terminal"}};
  for (const auto& env : cases) {
    SCOPED_TRACE(env.back());
    dt::TempDir tmp;
    const auto show = write_show(tmp);
    TmuxPlayer player(tmp, {"tui", show.string(), "--bind", "127.0.0.1"}, env);
    ASSERT_TRUE(player.started());
    EXPECT_EQ(player.wait_exit(), "1\n");
    const std::string err = player.stderr_text();
    EXPECT_NE(err.find("INFO  opened 'E2E Show'"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("ERROR failed to initialize terminal\n")) << err;
    EXPECT_TRUE(player.tty_restored());
    EXPECT_EQ(player.output(), "");  // nothing on the screen
  }
}

}  // namespace
