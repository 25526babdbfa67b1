/*
 * Builds one frame of the player screen from the app's state and a snapshot of engine status and
 * log lines gathered by gather_screen_input. compose_screen splits the frame into header, table,
 * log and footer through layout and fills each inside a bordered block. After that it draws the
 * popup or picker for the current edit mode over the rest. Drawing the table updates
 * app.table_state, and drawing the picker updates the mode's selection, so compose_screen needs a
 * mutable app. log_rows_for uses the same layout, so the caller can ask the log sink for exactly
 * the lines the pane can show.
 */
#include "tui/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "text.hpp"

namespace vesk {
namespace {

constexpr std::uint16_t HEADER_ROWS = 6;
constexpr std::uint16_t TABLE_MIN_ROWS = 4;
constexpr std::uint16_t LOG_ROWS = 8;
constexpr std::uint16_t FOOTER_ROWS = 1;
constexpr std::uint16_t INPUT_POPUP_WIDTH = 56;
constexpr std::uint16_t INPUT_POPUP_HEIGHT = 3;
constexpr std::uint16_t PICKER_WIDTH = 50;
constexpr std::string_view HIGHLIGHT_SYMBOL = "▶ ";

constexpr Style plain() { return {}; }
constexpr Style fg(Color c) { return Style{c, false, false, false}; }
constexpr Style bold(Color c = Color::None) { return Style{c, true, false, false}; }

/// The four regions, top to bottom. On a screen shorter than the full layout
/// the log pane gives way first, then the table.
struct Regions {
  Rect header, table, log, footer;
};

// Example: a height of 24 gives header 6, footer 1, rest 17, log min(8, 13) = 8 and table 9. A
// height of 10 gives rest 3, no log and table 3. A height of 4 gives only a 4-row header.
Regions layout(Rect area) {
  const auto h = area.height;
  const auto header = std::min(HEADER_ROWS, h);
  const auto footer = std::min<std::uint16_t>(FOOTER_ROWS, static_cast<std::uint16_t>(h - header));
  const auto rest = static_cast<std::uint16_t>(h - header - footer);
  const std::uint16_t log =
      rest > TABLE_MIN_ROWS
          ? std::min<std::uint16_t>(LOG_ROWS, static_cast<std::uint16_t>(rest - TABLE_MIN_ROWS))
          : 0;
  const auto table = static_cast<std::uint16_t>(rest - log);
  Regions r;
  r.header = {area.x, area.y, area.width, header};
  r.table = {area.x, static_cast<std::uint16_t>(area.y + header), area.width, table};
  r.log = {area.x, static_cast<std::uint16_t>(r.table.bottom()), area.width, log};
  r.footer = {area.x, static_cast<std::uint16_t>(r.log.bottom()), area.width, footer};
  return r;
}

// Stopped, and any value the switch does not list, falls through to red.
Color state_color(EngineState state) {
  switch (state) {
    case EngineState::Playing:
      return Color::Green;
    case EngineState::Dark:
      return Color::Yellow;
    case EngineState::Finished:
      return Color::Blue;
    case EngineState::Stopped:
      break;
  }
  return Color::Red;
}

// Levels 1, 2 and 3 get their own colours; every other level, 0 included, is dark grey.
Color level_color(int level) {
  switch (level) {
    case 1:
      return Color::Red;
    case 2:
      return Color::Yellow;
    case 3:
      return Color::Reset;
    default:
      return Color::DarkGray;
  }
}

// A bound address that matches a listed local interface is shown with its name; otherwise the bare
// address is shown.
std::string interface_text(const TuiApp& app) {
  if (!app.bind_address) return "any (OS routing)";
  for (const LocalInterface& i : app.local_interfaces)
    if (i.address == *app.bind_address) return fmt::format("{} {}", i.name, i.address.to_string());
  return app.bind_address->to_string();
}

// The header always has four lines, the fourth possibly empty, which fills the block's four inner
// rows.
std::vector<Line> header_lines(const TuiApp& app, const ScreenInput& in) {
  const dmxshow::ShowManifest& manifest = app.show_bundle.manifest;
  const dmxshow::ShowMeta& show = manifest.show;
  std::vector<Line> lines;
  lines.push_back({{show.name, bold()},
                   {fmt::format("   {} fps · {} frames · {} · {} universes · {} surfaces", show.fps,
                                show.frameCount, format_clock(whole_seconds(show.durationS)),
                                manifest.universeCount, app.live_surfaces.size()),
                    plain()}});

  // The frame rate is floored at 1 so the division never uses 0. Example: frame 300 at 30 fps is
  // 10 s.
  const double play_seconds = static_cast<double>(in.frame) / std::max<double>(show.fps, 1.0);
  const std::string loop_limit = app.settings.loops ? std::to_string(*app.settings.loops) : std::string("∞");
  lines.push_back(
      {{std::string(state_text(in.state)), bold(state_color(in.state))},
       {fmt::format("   frame {}/{} ({})   loop {}/{}   {} pkt/s   {} dropped   {} errors", in.frame,
                    show.frameCount, format_clock(whole_seconds(play_seconds)), in.loops_completed,
                    loop_limit, in.packets_per_second, in.frames_skipped, in.send_errors),
        plain()}});

  // Example: a master level of 0.35 is shown as 35%.
  const float master_percent = in.master * 100.0f;
  lines.push_back({{fmt::format("interface {}   master {:.0f}%   speed {:.2f}×   window {}",
                                interface_text(app), master_percent, app.settings.speed,
                                app.settings.window ? app.settings.window->fmt() : std::string("always")),
                    plain()}});

  Line notices;
  if (app.unsaved) notices.push_back({"unsaved changes ", fg(Color::Yellow)});
  // A flash set "in the future" counts as fresh.
  if (app.flash && (app.flash->set_at > in.now || in.now - app.flash->set_at < FLASH_SHOWN))
    notices.push_back({app.flash->text, fg(Color::Cyan)});
  if (in.last_error) notices.push_back({fmt::format("  last error: {}", *in.last_error), fg(Color::Red)});
  lines.push_back(std::move(notices));
  return lines;
}

std::string protocol_text(const SurfacePlan& plan) {
  // Any protocol other than Art-Net is described as sACN.
  if (plan.protocol == dmxshow::Protocol::ArtNet) return "Art-Net";
  return plan.sacnAddressingMode == dmxshow::SacnAddressingMode::Multicast ? "sACN multicast"
                                                                           : "sACN unicast";
}

const std::vector<Column>& surface_columns() {
  // Surface and Status grow. The fixed minimums add up to 85 columns plus 5 gaps.
  static const std::vector<Column> columns = {
      {"Surface", 14, true},      {"Protocol", 16, false}, {"Universes", 14, false},
      {"Destination", 24, false}, {"Prio", 5, false},      {"Status", 12, true},
  };
  return columns;
}

// Row i is surface i of output_plan, and surface_status uses the same index into the per-surface
// send times.
std::vector<TableRow> surface_rows(const TuiApp& app, const ScreenInput& in) {
  std::vector<TableRow> rows;
  const auto& surfaces = app.output_plan.surfaces;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const SurfacePlan& plan = surfaces[i];
    const bool sacn = plan.protocol == dmxshow::Protocol::Sacn;
    TableRow row;
    row.cells = {{plan.name, plain()},
                 {protocol_text(plan), plain()},
                 {format_universe_list(plan.universes), plain()},
                 {plan.destination, plain()},
                 {sacn ? std::to_string(plan.sacnPriority) : std::string("—"), plain()},
                 surface_status(plan, i, in.last_send, in.now)};
    if (!plan.enabled) row.style = fg(Color::DarkGray);
    rows.push_back(std::move(row));
  }
  return rows;
}

/// `w` x `h` centred in `area`; an odd surplus leaves the extra column right
/// and the extra row below.
Rect centred(Rect area, std::uint16_t w, std::uint16_t h) {
  // Example: 56 x 3 in an 80 x 24 area lands at x 12, y 10. In an 81-wide area, x is still 12 and
  // the extra column falls on the right.
  w = std::min(w, area.width);
  h = std::min(h, area.height);
  return {static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
          static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

void draw_picker(CellBuffer& buf, const TuiApp& app, SelectionState& selection) {
  const std::size_t n = app.local_interfaces.size();
  // The height covers the interfaces, the routing item and two border rows, with at least 5 rows.
  // centred then caps it at the screen height.
  const auto wanted =
      static_cast<std::uint16_t>(std::min<std::size_t>(std::max<std::size_t>(n + 3, 5), 0xffff));
  const Rect rect = centred(buf.area(), PICKER_WIDTH, wanted);
  // The cells are cleared first so table text beneath does not show through the popup.
  clear(buf, rect);
  const Rect inner = draw_block(buf, rect, PICKER_TITLE);
  // Item 0 is the routing choice, which matches the PickInterface numbering.
  std::vector<std::string> items{"Any interface (OS routing)"};
  for (const LocalInterface& i : app.local_interfaces)
    items.push_back(fmt::format("{} ({}/{})", i.name, i.address.to_string(), i.prefix_len()));
  draw_list(buf, inner, items, selection);
}

}  // namespace

// Only the height matters to the layout. The two border rows are removed, and a pane under 3 rows
// shows none. Example: height 24 gives a log of 8 rows, so 6 lines.
std::size_t log_rows_for(std::uint16_t height) {
  const Rect log = layout({0, 0, 1, height}).log;
  return log.height < 3 ? 0 : log.height - 2u;
}

// Each counter is loaded separately. `now` is taken once here, so the flash age and every surface
// status are measured against the same instant.
ScreenInput gather_screen_input(const EngineStatus& status, const log::LogSink& sink, std::size_t log_rows) {
  ScreenInput in;
  in.state = status.state();
  in.frame = status.frame.load();
  in.loops_completed = status.loops_completed.load();
  in.packets_per_second = status.packets_per_second.load();
  in.frames_skipped = status.frames_skipped.load();
  in.send_errors = status.send_errors.load();
  in.master = status.master();
  in.last_error = status.last_error();
  in.last_send = status.last_send();
  in.now = std::chrono::steady_clock::now();
  in.log_lines = sink.newest(log_rows);
  return in;
}

Span surface_status(const SurfacePlan& plan, std::size_t index,
                    const std::vector<std::optional<MonoTime>>& sends, MonoTime now) {
  // A plan problem outranks send activity. A surface with no send time, or an index past the list,
  // is "ready". A send within 2 s, or one stamped after `now`, counts as sending.
  if (plan.problem) return {*plan.problem, fg(Color::DarkGray)};
  if (index >= sends.size() || !sends[index]) return {"ready", plain()};
  const MonoTime at = *sends[index];
  if (at > now || now - at < std::chrono::seconds(2)) return {"● sending", fg(Color::Green)};
  return {"○ idle", fg(Color::Yellow)};
}

// Removes each newline and any carriage return that directly precedes one; a lone carriage return
// is kept. Example: "a\r\nb" becomes "ab".
std::string log_row_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void draw_input_popup(CellBuffer& buf, Rect area, std::string_view title, std::string_view text) {
  const Rect rect = centred(area, INPUT_POPUP_WIDTH, INPUT_POPUP_HEIGHT);
  clear(buf, rect);
  const Rect inner = draw_block(buf, rect, title);
  // The 3-row popup leaves one inner row, and a bar is added after the text as a cursor. Text
  // wider than the 54 inner columns is cut at the right edge, cursor included.
  draw_paragraph(buf, inner, {{{std::string(text) + "▏", plain()}}});
}

void compose_screen(CellBuffer& buf, TuiApp& app, const ScreenInput& in) {
  const Regions r = layout(buf.area());

  draw_paragraph(buf, draw_block(buf, r.header, " Vesk Player "), header_lines(app, in));

  const Rect table = draw_block(buf, r.table, " Surfaces ");
  draw_table(buf, table, surface_columns(), Style{Color::None, true, true, false}, surface_rows(app, in),
             app.table_state, HIGHLIGHT_SYMBOL);

  const Rect log = draw_block(buf, r.log, " Log ");
  // A log region under 3 rows has no inside, so no lines are drawn. Otherwise the newest lines
  // that fit are taken from the end of the list. Because rows never exceeds the list's size, the
  // start index cannot wrap.
  const std::size_t rows = std::min<std::size_t>(r.log.height < 3 ? 0 : log.height, in.log_lines.size());
  std::vector<Line> lines;
  for (std::size_t i = in.log_lines.size() - rows; i < in.log_lines.size(); ++i)
    lines.push_back({{log_row_text(in.log_lines[i].text), fg(level_color(in.log_lines[i].level))}});
  draw_paragraph(buf, log, lines);

  if (r.footer.height > 0)
    draw_text(buf, r.footer.x, r.footer.y, FOOTER_HELP, fg(Color::DarkGray), r.footer.right());

  // The popups come last so they cover whatever the regions drew beneath them.
  if (auto* target = std::get_if<EditMode::EditTarget>(&app.mode.value))
    draw_input_popup(buf, buf.area(), TARGET_POPUP_TITLE, target->buffer);
  else if (auto* priority = std::get_if<EditMode::EditPriority>(&app.mode.value))
    draw_input_popup(buf, buf.area(), PRIORITY_POPUP_TITLE, priority->buffer);
  else if (auto* picker = std::get_if<EditMode::PickInterface>(&app.mode.value))
    draw_picker(buf, app, picker->selection);
}

}  // namespace vesk
