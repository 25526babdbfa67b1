// The terminal UI's screen composed into a cell buffer, checked row by row as
// text and, where colour or attributes carry meaning, cell by cell.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plan.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"
#include "tui/screen.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::CellBuffer;
using vesk::Color;
using vesk::EditMode;
using vesk::EngineState;
using vesk::Ipv4;
using vesk::ScreenInput;
using vesk::TuiApp;

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4{{a, b, c, d}}; }

// Only the listed fields are set. Every other field of the binding, such as the sACN addressing
// mode and priority that make_app copies into the live list, keeps its default.
dmxshow::SurfaceBinding surface(std::string id, std::string name, dmxshow::Protocol protocol,
                                std::string target, std::vector<std::uint16_t> universes) {
  dmxshow::SurfaceBinding s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.protocol = protocol;
  s.targetIp = std::move(target);
  s.universes = std::move(universes);
  return s;
}

/// A show held in memory: three surfaces (Art-Net, sACN multicast, muted
/// Art-Net) over five universes, 1800 frames at 30 fps.
std::unique_ptr<TuiApp> make_app(std::size_t surface_count = 3) {
  dmxshow::Bundle bundle;
  bundle.dir = "/shows/demo";
  auto& m = bundle.manifest;
  m.show.name = "Demo Show";
  m.show.fps = 30;
  m.show.frameCount = 1800;
  m.show.durationS = 60.0;
  m.universeCount = 5;
  const std::vector<dmxshow::SurfaceBinding> all = {
      surface("s1", "Stage Left", dmxshow::Protocol::ArtNet, "127.0.0.1", {1, 2, 3}),
      surface("s2", "Stage Right", dmxshow::Protocol::Sacn, "", {7}),
      surface("s3", "Balcony", dmxshow::Protocol::ArtNet, "127.0.0.3", {9}),
  };
  // The two tables are parallel: slot i routes universe universe_of_slot[i] to surface
  // surface_of_slot[i]. For example, slot 3 sends universe 7 to s2, and slots 0 to 2 cover s1's
  // universes 1-3.
  const std::vector<std::uint16_t> universe_of_slot = {1, 2, 3, 7, 9};
  const std::vector<std::string> surface_of_slot = {"s1", "s1", "s1", "s2", "s3"};
  // Each route is braced as slot index, surface id, universe. The bound of 5 must match both
  // tables. All five routes are added whatever surface_count is.
  for (std::uint16_t i = 0; i < 5; ++i) m.universes.push_back({i, surface_of_slot[i], universe_of_slot[i]});
  // surface_count keeps the first n bindings: 0 leaves the table empty, and 1 keeps only Stage
  // Left, which the scrolling tests copy into twelve entries.
  for (std::size_t i = 0; i < surface_count; ++i) m.surfaces.push_back(all[i]);

  std::vector<dmxshow::LiveSurface> live;
  // Every live surface starts enabled (the literal true). Its other values are copied from the
  // binding.
  for (const auto& s : m.surfaces)
    live.push_back(
        {s.id, s.name, s.targetIp, s.universes, s.protocol, s.sacnAddressingMode, true, s.sacnPriority});
  // Balcony is muted only in the full three-surface fixture. This is why row 10 reads "muted", and
  // the guard keeps smaller fixtures from indexing a third entry that is not there.
  if (surface_count == 3) live[2].enabled = false;
  // The plan is built after muting, so the muted state of Balcony is part of the plan handed to
  // the app.
  vesk::OutputPlan plan = vesk::build_output_plan(m.universes, live);

  // The receiving end is not kept past this function, so nothing reads the commands the app sends.
  auto [sender, receiver] = vesk::make_queue<vesk::EngineCommand>();
  // The first argument sizes the per-surface send times, and the second is the master level. The
  // gather test reads EngineStatus(3, 0.25f) back as three last_send slots and master 0.25.
  auto status = std::make_shared<vesk::EngineStatus>(plan.surfaces.size(), 1.0f);
  vesk::EngineHandle handle(std::move(sender), status, std::nullopt);
  const std::vector<vesk::LocalInterface> interfaces = {{"eth0", ip(10, 0, 0, 5), ip(255, 255, 255, 0)},
                                                        {"wlan0", ip(192, 168, 1, 20), ip(255, 255, 0, 0)}};
  // The final callable returns its own captured copy of the same two interfaces each time it is
  // called.
  return std::make_unique<TuiApp>(vesk::PlaybackSettings{}, std::move(handle), std::move(bundle),
                                  std::move(live), std::move(plan), interfaces,
                                  std::make_shared<vesk::log::LogSink>(), std::nullopt,
                                  [interfaces] { return interfaces; });
}

// T0 lies 1000 s past the clock's epoch, so cases can place times both before and after now (T0 -
// 2000ms, T0 + 5s) without going below the epoch.
const auto T0 = vesk::MonoTime{} + 1000s;

// Only now is set. Every other field keeps ScreenInput's defaults, which the first test shows as
// STOPPED, frame 0 and zero counters.
ScreenInput input() {
  ScreenInput in;
  in.now = T0;
  return in;
}

// The default 100×30 is the size the row indices assume: header box rows 0-5, surfaces box 6-20,
// log box 21-28 and the footer on row 29.
CellBuffer compose(TuiApp& app, const ScreenInput& in, std::uint16_t w = 100, std::uint16_t h = 30) {
  CellBuffer buf(w, h);
  vesk::compose_screen(buf, app, in);
  return buf;
}

std::vector<std::string> rows(const CellBuffer& buf) {
  std::vector<std::string> out;
  // r[y] is the UTF-8 text of screen row y, so one box character takes three bytes, which is why
  // the prefix checks cut at 3, 8 or 13 bytes.
  for (std::uint16_t y = 0; y < buf.height(); ++y) out.push_back(buf.row_text(y));
  return out;
}

/// `text` padded with spaces to `width` characters.
std::string pad(std::string text, std::size_t width) {
  // Code points are counted rather than bytes so multibyte characters pad to the right column. For
  // example, "10.0.0▏" is 9 bytes but 7 characters.
  const std::size_t chars = vesk::decode_utf8(text).size();
  // Text already at or past the width comes back unchanged, never cut.
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

/// The top border of a box `width` wide with `title`, cut at the corner.
std::string box_top(std::string_view title, std::size_t width) {
  // The title is cut to width - 2 code points and then filled with ─. For example, " Vesk Player "
  // (13 characters) at width 100 leaves 85 dashes between the corners.
  std::u32string inner = vesk::decode_utf8(title).substr(0, width - 2);
  while (inner.size() < width - 2) inner += U'─';
  return "┌" + vesk::encode_utf8(inner) + "┐";
}

/// A bordered row: the inner text padded to the inner width.
std::string boxed(const std::string& inner, std::size_t width = 100) {
  // At the default width of 100, the inner text is padded to 98 characters between the two │.
  return "│" + pad(inner, width - 2) + "│";
}

TEST(TuiScreen, FullScreenShowsEveryRegion) {
  auto app = make_app();
  auto in = input();
  in.log_lines.push_back({3, "12:00:00 INFO  playback started: 4 routed universes to 2 surfaces"});
  const CellBuffer buf = compose(*app, in);
  const auto r = rows(buf);
  ASSERT_EQ(r.size(), 30u);
  EXPECT_EQ(r[0], box_top(" Vesk Player ", 100));
  // The duration of 60.0 s prints as 1:00. The universe and surface counts come from the manifest,
  // so the muted Balcony is still counted.
  EXPECT_EQ(r[1], boxed("Demo Show   30 fps · 1800 frames · 1:00 · 5 universes · 3 surfaces"));
  EXPECT_EQ(r[2], boxed("STOPPED   frame 0/1800 (0:00)   loop 0/∞   0 pkt/s   0 dropped   0 errors"));
  EXPECT_EQ(r[3], boxed("interface any (OS routing)   master 100%   speed 1.00×   window always"));
  EXPECT_EQ(r[4], boxed(""));
  EXPECT_EQ(r[5].substr(0, 3), "└");
  // 13 bytes is the 3-byte corner plus the 10 characters of " Surfaces ".
  EXPECT_EQ(r[6].substr(0, 13), "┌ Surfaces ");
  // Gutter 2, Surface 14 + 3 spare, Protocol 16, Universes 14, Destination 24, Prio 5, Status 12 + 3 spare.
  EXPECT_EQ(
      r[7],
      boxed("  Surface           Protocol         Universes      Destination              Prio  Status"));
  // With no selection set, the first row gets the ▶ gutter. Balcony's destination reads — although
  // its binding has target 127.0.0.3.
  EXPECT_EQ(
      r[8],
      boxed("▶ Stage Left        Art-Net          1-3            127.0.0.1:6454           —     ready"));
  EXPECT_EQ(
      r[9],
      boxed("  Stage Right       sACN multicast   7              239.255.u.u multicast    100   ready"));
  EXPECT_EQ(
      r[10],
      boxed("  Balcony           Art-Net          9              —                        —     muted"));
  EXPECT_EQ(r[11], boxed(""));
  EXPECT_EQ(r[19], boxed(""));
  EXPECT_EQ(r[20].substr(0, 3), "└");
  EXPECT_EQ(r[21].substr(0, 8), "┌ Log ");
  EXPECT_EQ(r[22], boxed("12:00:00 INFO  playback started: 4 routed universes to 2 surfaces"));
  EXPECT_EQ(r[23], boxed(""));
  EXPECT_EQ(r[28].substr(0, 3), "└");
  // The footer has no border and fills all 100 columns, cut mid-word ("interfa") at the screen
  // edge.
  EXPECT_EQ(
      r[29],
      "space start/stop · ↑↓ select · enter IP · p protocol · m sACN mode · r priority · x mute · i interfa");

  // Styles: the show name and state in bold, the state red, the table header
  // bold and underlined across, the footer dark gray, borders plain.
  EXPECT_TRUE(buf.at(1, 1).style.bold);
  // x = 12 is the third space after "Demo Show" (x = 1..9), so bold stops with the name.
  EXPECT_FALSE(buf.at(12, 1).style.bold);
  // STOPPED fills x = 1..7, so x = 8, the first space after it, is plain.
  EXPECT_EQ(buf.at(1, 2).style, (vesk::Style{Color::Red, true, false, false}));
  EXPECT_EQ(buf.at(8, 2).style, vesk::Style{});
  // The header style runs from the gutter (x = 1, 2) to x = 98, the last inner cell. The border at
  // x = 0 stays plain.
  for (std::uint16_t x : {1, 2, 50, 98})
    EXPECT_EQ(buf.at(x, 7).style, (vesk::Style{Color::None, true, true, false}));
  EXPECT_EQ(buf.at(0, 7).style, vesk::Style{});
  EXPECT_EQ(buf.at(0, 29).style.fg, Color::DarkGray);
  // The log line of level 3 is drawn with Color::Reset, unlike the dark gray footer.
  EXPECT_EQ(buf.at(1, 22).style.fg, Color::Reset);
}

TEST(TuiScreen, HeaderNumbers) {
  struct Case {
    std::uint16_t fps;
    std::uint32_t frame;
    double duration;
    std::optional<std::uint64_t> loops;
    std::uint64_t loops_done;
    float master;
    double speed;
    std::string line1, line2, line3;
  };
  const std::vector<Case> cases = {
      {30, 1799, 3599.5, std::nullopt, 3, 0.5f, 1.0, "30 fps · 1800 frames · 1:00:00",
       "frame 1799/1800 (1:00)   loop 3/∞", "master 50%   speed 1.00×"},
      {25, 90000, 65.4, 2, 0, 0.05f, 0.5, "25 fps · 1800 frames · 1:05",
       "frame 90000/1800 (1:00:00)   loop 0/2", "master 5%   speed 0.50×"},
      {0, 7, -3.0, 1, 1, 0.0f, 16.0, "0 fps · 1800 frames · 0:00", "frame 7/1800 (0:07)   loop 1/1",
       "master 0%   speed 16.00×"},
  };
  for (const Case& c : cases) {
    auto app = make_app();
    app->show_bundle.manifest.show.fps = c.fps;
    app->show_bundle.manifest.show.durationS = c.duration;
    app->settings.loops = c.loops;
    app->settings.speed = c.speed;
    app->settings.master = 1.0f;  // the header shows the engine's level
    auto in = input();
    in.frame = c.frame;
    in.loops_completed = c.loops_done;
    // settings.master is 1.0, but the expected percentages all follow this engine value.
    in.master = c.master;
    const auto r = rows(compose(*app, in));
    EXPECT_NE(r[1].find(c.line1), std::string::npos) << r[1];
    EXPECT_NE(r[2].find(c.line2), std::string::npos) << r[2];
    EXPECT_NE(r[3].find(c.line3), std::string::npos) << r[3];
  }
}

TEST(TuiScreen, StateLabelsAndCounters) {
  struct Case {
    EngineState state;
    std::string text;
    Color color;
  };
  // Each state has its own label and colour. The counters on the same line come from the input,
  // not from the app.
  for (const Case& c : {Case{EngineState::Stopped, "STOPPED", Color::Red},
                        Case{EngineState::Playing, "PLAYING", Color::Green},
                        Case{EngineState::Dark, "DARK (outside window)", Color::Yellow},
                        Case{EngineState::Finished, "FINISHED", Color::Blue}}) {
    auto app = make_app();
    auto in = input();
    in.state = c.state;
    in.packets_per_second = 44;
    in.frames_skipped = 5;
    in.send_errors = 6;
    const CellBuffer buf = compose(*app, in);
    EXPECT_EQ(buf.row_text(2),
              boxed(c.text + "   frame 0/1800 (0:00)   loop 0/∞   44 pkt/s   5 dropped   6 errors"));
    // The label starts at x = 1 after the border, so x = label_end is its last character. For
    // STOPPED that is x = 7 coloured and x = 8 plain.
    const auto label_end = static_cast<std::uint16_t>(vesk::decode_utf8(c.text).size());
    EXPECT_EQ(buf.at(label_end, 2).style, (vesk::Style{c.color, true, false, false}));
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(label_end + 1), 2).style, vesk::Style{});
  }
}

TEST(TuiScreen, InterfaceAndWindowTexts) {
  struct Case {
    std::optional<Ipv4> bind;
    std::vector<vesk::LocalInterface> interfaces;
    std::string text;
  };
  const vesk::LocalInterface eth0{"eth0", ip(10, 0, 0, 5), ip(255, 255, 255, 0)};
  const vesk::LocalInterface eth1{"eth1", ip(10, 0, 0, 5), ip(255, 0, 0, 0)};
  // A bound address shared by two interfaces is named after whichever comes first in
  // local_interfaces, as the swapped eth0/eth1 cases show. An address on no interface prints bare.
  for (const Case& c : {Case{std::nullopt, {eth0}, "interface any (OS routing)   "},
                        Case{ip(10, 0, 0, 5), {eth0, eth1}, "interface eth0 10.0.0.5   "},
                        Case{ip(10, 0, 0, 5), {eth1, eth0}, "interface eth1 10.0.0.5   "},
                        Case{ip(10, 0, 0, 9), {eth0}, "interface 10.0.0.9   "}}) {
    auto app = make_app();
    app->bind_address = c.bind;
    app->local_interfaces = c.interfaces;
    // The offset 3 skips the 3-byte border; the expected texts are ASCII, so bytes and columns
    // agree after it.
    EXPECT_EQ(rows(compose(*app, input()))[3].substr(3, c.text.size()), c.text);
  }
  auto app = make_app();
  // A window from 18h to 2h spans midnight and prints as 18:00-02:00.
  app->settings.window = vesk::PlayWindow{18h, 2h};
  EXPECT_NE(rows(compose(*app, input()))[3].find("window 18:00-02:00"), std::string::npos);
}

TEST(TuiScreen, NoticesLine) {
  struct Case {
    bool unsaved;
    std::optional<std::chrono::milliseconds> flash_age;
    std::optional<std::string> error;
    std::string text;
  };
  // The flash age is now minus the flash's time. 2900 ms still shows and 3000 ms does not, so a
  // flash lasts under three seconds.
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt, ""},
      {true, std::nullopt, std::nullopt, "unsaved changes "},
      {false, 2900ms, std::nullopt, "bindings saved"},
      {false, 3000ms, std::nullopt, ""},
      {false, -500ms, std::nullopt, "bindings saved"},  // set later than now: fresh
      {false, std::nullopt, "boom", "  last error: boom"},
      {true, 0ms, "send to 127.0.0.9:6454 failed",
       "unsaved changes bindings saved  last error: send to 127.0.0.9:6454 failed"},
  };
  for (const Case& c : cases) {
    auto app = make_app();
    app->unsaved = c.unsaved;
    if (c.flash_age) app->flash = vesk::Flash{"bindings saved", T0 - *c.flash_age};
    auto in = input();
    in.last_error = c.error;
    EXPECT_EQ(compose(*app, in).row_text(4), boxed(c.text));
  }
  auto app = make_app();
  app->unsaved = true;
  app->flash = vesk::Flash{"bindings saved", T0};
  auto in = input();
  in.last_error = "x";
  const CellBuffer buf = compose(*app, in);
  // "unsaved changes " fills x = 1..16 and "bindings saved" fills x = 17..30, so x = 31 is the
  // first space of "  last error: x". Each notice is coloured over its own span.
  EXPECT_EQ(buf.at(1, 4).style.fg, Color::Yellow);
  EXPECT_EQ(buf.at(17, 4).style.fg, Color::Cyan);
  EXPECT_EQ(buf.at(31, 4).style.fg, Color::Red);
}

TEST(TuiScreen, SurfaceStatusRule) {
  vesk::SurfacePlan ok;
  vesk::SurfacePlan bad;
  bad.problem = "no target IP";
  // Send times are indexed by surface. 1999 ms ago counts as sending while exactly 2000 ms is
  // idle, a send after now counts as sending, and nullopt is ready.
  const std::vector<std::optional<vesk::MonoTime>> sends = {T0 - 1999ms, T0 - 2000ms, T0 + 5s, std::nullopt};
  struct Case {
    const vesk::SurfacePlan& plan;
    std::size_t index;
    std::string text;
    Color color;
  };
  for (const Case& c : {Case{ok, 0, "● sending", Color::Green}, Case{ok, 1, "○ idle", Color::Yellow},
                        Case{ok, 2, "● sending", Color::Green}, Case{ok, 3, "ready", Color::None},
                        Case{ok, 4, "ready", Color::None}, Case{bad, 0, "no target IP", Color::DarkGray}}) {
    const vesk::Span span = vesk::surface_status(c.plan, c.index, sends, T0);
    EXPECT_EQ(span.text, c.text) << c.index;
    EXPECT_EQ(span.style.fg, c.color) << c.index;
  }
}

TEST(TuiScreen, RowStylesForSelectionAndMute) {
  auto app = make_app();
  // Selecting row 2 moves ▶ off Stage Left onto the muted Balcony row.
  app->table_state.selected = 2;
  auto in = input();
  // A single entry, one second old, makes only surface 0 show "● sending". The other surfaces fall
  // past the vector and show ready.
  in.last_send = {T0 - 1s};
  const CellBuffer buf = compose(*app, in);
  EXPECT_EQ(
      buf.row_text(8),
      boxed("  Stage Left        Art-Net          1-3            127.0.0.1:6454           —     ● sending"));
  EXPECT_EQ(buf.at(90, 8).style.fg, Color::Green);
  // Stage Left is no longer selected, so its gutter cell has the plain style.
  EXPECT_EQ(buf.at(1, 8).style, vesk::Style{});
  // The muted, selected row: dark gray and reversed over its whole width, gutter included.
  EXPECT_EQ(buf.row_text(10).substr(0, 10), "│▶ Bal");
  for (std::uint16_t x : {1, 2, 3, 40, 90, 98})
    EXPECT_EQ(buf.at(x, 10).style, (vesk::Style{Color::DarkGray, false, false, true})) << x;
}

TEST(TuiScreen, SelectionIsKeptOnTheRows) {
  auto app = make_app();
  // A selection past the three rows is clamped to the last one, 2, during composing, not left out
  // of range.
  app->table_state.selected = 9;
  compose(*app, input());
  EXPECT_EQ(app->table_state.selected, 2u);

  // With more rows than fit, the table scrolls to the selection.
  auto small = make_app();
  small->table_state.selected = 2;
  // At height 19 the surfaces box has four rows: top border, header, one data row and bottom
  // border. Selecting row 2 scrolls the offset to 2, so Balcony is drawn on row 8.
  const CellBuffer buf = compose(*small, input(), 100, 19);  // a 4-row table box: header and 1 row
  EXPECT_EQ(small->table_state.offset, 2u);
  EXPECT_EQ(buf.row_text(8).substr(0, 10), "│▶ Bal");

  auto empty = make_app(0);
  const CellBuffer e = compose(*empty, input());
  // With no rows, the selection is cleared to nullopt, and the header below starts at column 1
  // without the two-column gutter.
  EXPECT_EQ(empty->table_state.selected, std::nullopt);
  // No selection: no gutter.
  EXPECT_EQ(
      e.row_text(7),
      boxed("Surface            Protocol         Universes      Destination              Prio  Status"));
  EXPECT_EQ(e.row_text(8), boxed(""));
}

TEST(TuiScreen, LogPaneShowsTheNewestLines) {
  auto app = make_app();
  auto in = input();
  for (int i = 1; i <= 9; ++i) in.log_lines.push_back({1 + (i % 5), "line " + std::to_string(i)});
  // Carriage returns and newlines are removed, not broken into rows, so this entry shows as
  // "twopartshere" on a single row.
  in.log_lines.push_back({2, "two\r\nparts\nhere"});
  const CellBuffer buf = compose(*app, in);
  // Rows 22 to 27 inside the box on rows 21 to 28: the six newest, the newest at the bottom.
  const std::vector<std::pair<std::string, Color>> expected = {
      {"line 5", Color::Red},      {"line 6", Color::Yellow},   {"line 7", Color::Reset},
      {"line 8", Color::DarkGray}, {"line 9", Color::DarkGray}, {"twopartshere", Color::Yellow}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto y = static_cast<std::uint16_t>(22 + i);
    EXPECT_EQ(buf.row_text(y), boxed(expected[i].first));
    EXPECT_EQ(buf.at(1, y).style.fg, expected[i].second) << i;
  }
  EXPECT_EQ(buf.row_text(28).substr(0, 3), "└");

  // Keeping only the first two lines shows that a short log fills from the top row of the box,
  // leaving the rest blank.
  in.log_lines.resize(2);
  const CellBuffer two = compose(*app, in);
  EXPECT_EQ(two.row_text(22), boxed("line 1"));
  EXPECT_EQ(two.row_text(23), boxed("line 2"));
  EXPECT_EQ(two.row_text(24), boxed(""));

  // A long line is cut at the border.
  in.log_lines = {{3, std::string(200, 'x')}};
  // 200 characters are cut to the 98 inner columns of the default width.
  EXPECT_EQ(compose(*app, in).row_text(22), boxed(std::string(98, 'x')));
}

TEST(TuiScreen, GatherCopiesTheNewestLogLinesAndTheStatus) {
  vesk::EngineStatus status(3, 0.25f);
  status.set_state(EngineState::Dark);
  status.frame = 12;
  status.send_errors = 4;
  status.set_last_error("bad");
  // Marking surface 1 at T0 shows up as last_send[1], in a vector sized by the status's surface
  // count of 3.
  status.mark_sent(1, T0);
  vesk::log::LogSink sink;
  for (int i = 0; i < 10; ++i) sink.push({3, std::to_string(i)});
  // Of the ten pushed lines, asking for 6 returns the newest six, "4" to "9", oldest first.
  const ScreenInput in = vesk::gather_screen_input(status, sink, 6);
  EXPECT_EQ(in.state, EngineState::Dark);
  EXPECT_EQ(in.frame, 12u);
  EXPECT_EQ(in.send_errors, 4u);
  EXPECT_EQ(in.master, 0.25f);
  EXPECT_EQ(in.last_error, "bad");
  ASSERT_EQ(in.last_send.size(), 3u);
  EXPECT_EQ(in.last_send[1], T0);
  ASSERT_EQ(in.log_lines.size(), 6u);
  EXPECT_EQ(in.log_lines.front().text, "4");
  EXPECT_EQ(in.log_lines.back().text, "9");
  // Heights 30 and 19 both give six log rows, and height 12 gives none.
  EXPECT_EQ(vesk::log_rows_for(30), 6u);
  EXPECT_EQ(vesk::log_rows_for(19), 6u);
  EXPECT_EQ(vesk::log_rows_for(12), 0u);
}

TEST(TuiScreen, TextPopupsAreCentredAndClearBeneath) {
  struct Case {
    std::uint16_t w, h;
    std::uint16_t left, top, width, height;
  };
  // The text popup is 56 wide, centred: (100 - 56) / 2 = 22 and (81 - 56) / 2 = 12 after rounding
  // down. On width 40 it takes the whole width at 0. At height 30 its top is (30 - 3) / 2 = 13.
  for (const Case& c : {Case{100, 30, 22, 13, 56, 3}, Case{40, 30, 0, 13, 40, 3}, Case{81, 30, 12, 13, 56, 3},
                        Case{100, 2, 22, 0, 56, 2}}) {
    auto app = make_app();
    app->mode = EditMode{EditMode::EditTarget{"10.0.0"}};
    const CellBuffer buf = compose(*app, input(), c.w, c.h);
    const auto row = [&](std::uint16_t y) {
      // The cut is made by code points, since the border characters are multibyte.
      return vesk::encode_utf8(vesk::decode_utf8(buf.row_text(y)).substr(c.left, c.width));
    };
    EXPECT_EQ(row(c.top), box_top(vesk::TARGET_POPUP_TITLE, c.width));
    if (c.height == 3) {
      // The input row shows the typed text followed by the ▏ cursor.
      EXPECT_EQ(row(static_cast<std::uint16_t>(c.top + 1)), "│" + pad("10.0.0▏", c.width - 2u) + "│");
      EXPECT_EQ(row(static_cast<std::uint16_t>(c.top + 2)).substr(0, 3), "└");
    } else {
      EXPECT_EQ(row(static_cast<std::uint16_t>(c.top + 1)).substr(0, 3), "└");
    }
    // The cells left of the popup keep the regions beneath.
    if (c.left > 0 && c.h == 30) {
      // The surfaces box's left border still shows at column 0 beside the popup.
      EXPECT_EQ(buf.at(0, c.top).ch, U'│');
    }
  }
  auto app = make_app();
  app->mode = EditMode{EditMode::EditPriority{"15"}};
  const CellBuffer buf = compose(*app, input());
  EXPECT_EQ(buf.row_text(13),
            "│" + pad("", 21) + box_top(vesk::PRIORITY_POPUP_TITLE, 56) + pad("", 21) + "│");
  EXPECT_EQ(buf.row_text(14), "│" + pad("", 21) + "│" + pad("15▏", 54) + "│" + pad("", 21) + "│");
  // A cell inside the popup's input row has the plain style, so the table's styles beneath are not
  // carried through.
  EXPECT_EQ(buf.at(40, 14).style, vesk::Style{});
}

TEST(TuiScreen, InterfacePickerListsEveryInterface) {
  auto app = make_app();
  app->local_interfaces.clear();
  app->mode = EditMode{EditMode::PickInterface{{0, 0}}};
  // With no interfaces, only the "Any interface" item is listed, yet the box is still five rows
  // tall, from row 12 to row 16.
  CellBuffer buf = compose(*app, input());
  // 50 x 5 at (25, 12).
  auto popup_row = [&](const CellBuffer& b, std::uint16_t y, std::uint16_t left, std::uint16_t width) {
    return vesk::encode_utf8(vesk::decode_utf8(b.row_text(y)).substr(left, width));
  };
  EXPECT_EQ(popup_row(buf, 12, 25, 50), box_top(vesk::PICKER_TITLE, 50));
  EXPECT_EQ(popup_row(buf, 13, 25, 50), "│" + pad("Any interface (OS routing)", 48) + "│");
  EXPECT_EQ(popup_row(buf, 14, 25, 50), "│" + pad("", 48) + "│");
  EXPECT_EQ(popup_row(buf, 16, 25, 50).substr(0, 3), "└");
  // The highlight covers the popup's full inner width, from x = 26 to x = 73.
  EXPECT_TRUE(buf.at(26, 13).style.reverse);
  EXPECT_TRUE(buf.at(73, 13).style.reverse);

  app = make_app();
  for (std::uint8_t i = 3; i <= 5; ++i)
    app->local_interfaces.push_back({"eth" + std::to_string(i), ip(10, 0, i, 1), ip(255, 255, 0, 0)});
  // Six items give a box 8 tall at top (30 - 8) / 2 = 11, so item i is on row 12 + i and the
  // selected item 2 is on row 14.
  app->mode = EditMode{EditMode::PickInterface{{2, 0}}};
  buf = compose(*app, input());
  // 50 x 8 at (25, 11).
  const std::vector<std::string> items = {"Any interface (OS routing)", "eth0 (10.0.0.5/24)",
                                          "wlan0 (192.168.1.20/16)",    "eth3 (10.0.3.1/16)",
                                          "eth4 (10.0.4.1/16)",         "eth5 (10.0.5.1/16)"};
  EXPECT_EQ(popup_row(buf, 11, 25, 50), box_top(vesk::PICKER_TITLE, 50));
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(popup_row(buf, static_cast<std::uint16_t>(12 + i), 25, 50), "│" + pad(items[i], 48) + "│");
  EXPECT_EQ(popup_row(buf, 18, 25, 50).substr(0, 3), "└");
  EXPECT_TRUE(buf.at(30, 14).style.reverse);
  EXPECT_FALSE(buf.at(30, 13).style.reverse);

  // On a short screen the list scrolls to keep the selection in view.
  std::get<EditMode::PickInterface>(app->mode.value).selection = {5, 0};
  // At height 6 the list shows four rows (1 to 4). Selecting item 5 scrolls the offset to 2,
  // showing wlan0 to eth5, and the offset is written back into the mode.
  buf = compose(*app, input(), 100, 6);
  EXPECT_EQ(popup_row(buf, 0, 25, 50), box_top(vesk::PICKER_TITLE, 50));
  EXPECT_EQ(popup_row(buf, 1, 25, 50), "│" + pad("wlan0 (192.168.1.20/16)", 48) + "│");
  EXPECT_EQ(popup_row(buf, 4, 25, 50), "│" + pad("eth5 (10.0.5.1/16)", 48) + "│");
  EXPECT_TRUE(buf.at(30, 4).style.reverse);
  EXPECT_EQ(std::get<EditMode::PickInterface>(app->mode.value).selection.offset, 2u);
}

/// The name in the Surface column of row `y` of a screen 120 columns wide, and
/// whether the row carries the highlight symbol.
std::pair<std::string, bool> table_row(const CellBuffer& buf, std::uint16_t y) {
  // On a 120-wide screen, the name is read from columns 3 to 22, after the border and the
  // two-column gutter, with trailing spaces trimmed. The row counts as marked when columns 1 and 2
  // hold "▶ ".
  const std::u32string row = vesk::decode_utf8(buf.row_text(y));
  std::u32string name = row.substr(3, 20);
  while (!name.empty() && name.back() == U' ') name.pop_back();
  return {vesk::encode_utf8(name), row.substr(1, 2) == U"▶ "};
}

// A selection scrolled into view on a small screen: once the screen grows, no
// empty rows stay below the last entry while entries above are hidden, and
// the selection stays in view.
TEST(TuiScreen, AGrownScreenShowsTheEntriesAboveTheSelection) {
  struct TableCase {
    std::size_t selected;
    std::uint16_t small_height, grown_height;
    std::size_t offset_small, offset_grown;
  };
  // Table rows shown: 1 at height 16, 2 at 20, 6 at 24, 22 at 40.
  for (const TableCase& c : {TableCase{11, 16, 40, 11, 0}, TableCase{11, 16, 24, 11, 6},
                             TableCase{8, 20, 24, 7, 6}, TableCase{5, 16, 24, 5, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.selected << " at " << c.small_height << " to " << c.grown_height);
    auto app = make_app(1);
    // The twelve entries are copies of Stage Left's plan that differ only in name.
    const vesk::SurfacePlan first = app->output_plan.surfaces[0];
    app->output_plan.surfaces.clear();
    for (int i = 1; i <= 12; ++i) {
      app->output_plan.surfaces.push_back(first);
      app->output_plan.surfaces.back().name = "Surface " + std::to_string(i);
    }
    app->table_state.selected = c.selected;
    compose(*app, input(), 60, c.small_height);
    EXPECT_EQ(app->table_state.offset, c.offset_small);

    const CellBuffer buf = compose(*app, input(), 120, c.grown_height);
    EXPECT_EQ(app->table_state, (vesk::SelectionState{c.selected, c.offset_grown}));
    // Data rows from row 8 to the row above the table's bottom border.
    const auto last_row = static_cast<std::uint16_t>(c.grown_height - 1 - 8 - 2);
    for (std::uint16_t y = 8; y <= last_row; ++y) {
      const std::size_t index = c.offset_grown + (y - 8u);
      const auto [name, marked] = table_row(buf, y);
      EXPECT_EQ(name, index < 12 ? "Surface " + std::to_string(index + 1) : "") << y;
      EXPECT_EQ(marked, index == c.selected) << y;
    }
    // Entries hidden above: the bottom row holds one.
    if (c.offset_grown > 0) {
      EXPECT_NE(table_row(buf, last_row).first, "");
    }
  }

  // The interface picker's list: six items, the last selected.
  struct PickerCase {
    std::uint16_t grown_height;
    std::size_t offset_grown;
    std::uint16_t first_item_row;
  };
  // At height 30 all six items fit from row 12, so the offset returns to 0. At height 7 the box
  // holds five items from row 1, so offset 1 shows items 1 to 5.
  for (const PickerCase& c : {PickerCase{30, 0, 12}, PickerCase{7, 1, 1}}) {
    SCOPED_TRACE(c.grown_height);
    auto app = make_app();
    for (std::uint8_t i = 3; i <= 5; ++i)
      app->local_interfaces.push_back({"eth" + std::to_string(i), ip(10, 0, i, 1), ip(255, 255, 0, 0)});
    app->mode = EditMode{EditMode::PickInterface{{5, 0}}};
    // Shrinking to height 6 first scrolls the selected sixth item to offset 2, as the picker test
    // above shows.
    compose(*app, input(), 100, 6);
    auto& selection = std::get<EditMode::PickInterface>(app->mode.value).selection;
    EXPECT_EQ(selection.offset, 2u);

    const CellBuffer buf = compose(*app, input(), 100, c.grown_height);
    EXPECT_EQ(selection, (vesk::SelectionState{5, c.offset_grown}));
    const std::vector<std::string> items = {"Any interface (OS routing)", "eth0 (10.0.0.5/24)",
                                            "wlan0 (192.168.1.20/16)",    "eth3 (10.0.3.1/16)",
                                            "eth4 (10.0.4.1/16)",         "eth5 (10.0.5.1/16)"};
    for (std::size_t i = c.offset_grown; i < items.size(); ++i) {
      const auto y = static_cast<std::uint16_t>(c.first_item_row + (i - c.offset_grown));
      const std::string popup = vesk::encode_utf8(vesk::decode_utf8(buf.row_text(y)).substr(25, 50));
      EXPECT_EQ(popup, "│" + pad(items[i], 48) + "│") << i;
      EXPECT_EQ(buf.at(30, y).style.reverse, i == 5) << i;
    }
  }
}

// A popup edge or a cut that falls inside a wide character must not leave
// half of it behind: the terminal would draw the lone half over its neighbour.
TEST(TuiScreen, WideCharactersAreNeverLeftHalfDrawn) {
  for (int mode = 0; mode < 3; ++mode) {
    // Widths 40 to 110 move the popup's centred edges across every column parity over the wide
    // names.
    for (std::uint16_t w = 40; w <= 110; ++w) {
      auto app = make_app();
      // 24 wide characters take 48 columns, more than the Surface column, so the name is cut. The
      // second name starts with one narrow character so its cut lands at the other parity.
      app->output_plan.surfaces[0].name = "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字";
      app->output_plan.surfaces[1].name = "a漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字";
      if (mode == 1) app->mode = EditMode{EditMode::EditTarget{"1.2.3.4"}};
      if (mode == 2) app->mode = EditMode{EditMode::PickInterface{{0, 0}}};
      // Put the table rows where the popups fall.
      const CellBuffer buf = compose(*app, input(), w, 20);
      for (std::uint16_t y = 0; y < buf.height(); ++y) {
        for (std::uint16_t x = 0; x < buf.width(); ++x) {
          const vesk::Cell& cell = buf.at(x, y);
          // The rule checked in both directions: a continuation cell must follow a width-2
          // character, and a width-2 character must be followed by a continuation inside the
          // buffer.
          if (cell.continuation) {
            ASSERT_GT(x, 0) << w << "/" << mode;
            EXPECT_EQ(vesk::char_width(buf.at(static_cast<std::uint16_t>(x - 1), y).ch), 2u)
                << "lone right half at " << x << "," << y << " width " << w << " mode " << mode;
          } else if (vesk::char_width(cell.ch) == 2) {
            EXPECT_TRUE(x + 1 < buf.width() && buf.at(static_cast<std::uint16_t>(x + 1), y).continuation)
                << "lone left half at " << x << "," << y << " width " << w << " mode " << mode;
          }
        }
      }
    }
  }
}

TEST(TuiScreen, TinyScreensComposeWithoutFault) {
  for (auto [w, h] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
           {0, 0}, {1, 1}, {2, 3}, {20, 5}, {30, 12}, {10, 19}}) {
    for (int mode = 0; mode < 4; ++mode) {
      auto app = make_app();
      if (mode == 1) app->mode = EditMode{EditMode::EditTarget{"1.2.3.4"}};
      if (mode == 2) app->mode = EditMode{EditMode::EditPriority{"1"}};
      if (mode == 3) app->mode = EditMode{EditMode::PickInterface{{1, 0}}};
      auto in = input();
      in.log_lines = {{1, "x"}};
      const CellBuffer buf = compose(*app, in, w, h);
      EXPECT_EQ(buf.width(), w);
    }
  }
  auto app = make_app();
  // At 40×10 the header still starts on row 0, the surfaces box on row 6 and the footer on row 9,
  // cut at 40 columns.
  const auto r = rows(compose(*app, input(), 40, 10));
  // 16 bytes is the 3-byte corner plus the 13 characters of " Vesk Player ".
  EXPECT_EQ(r[0].substr(0, 16), "┌ Vesk Player ");
  EXPECT_EQ(r[6].substr(0, 13), "┌ Surfaces ");
  EXPECT_EQ(r[9], "space start/stop · ↑↓ select · enter IP ");
}

}  // namespace
