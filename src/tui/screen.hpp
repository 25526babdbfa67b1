#pragma once
// The terminal UI's screen: header, surfaces table, log pane, key help and the
// edit popups, composed into a cell buffer from the UI state and the engine status.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.hpp"
#include "log.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"

namespace vesk {

inline constexpr std::string_view FOOTER_HELP =
    "space start/stop · ↑↓ select · enter IP · p protocol · m sACN mode · r priority · x mute · "
    "i interface · +/- master · s save · q quit";
inline constexpr std::string_view TARGET_POPUP_TITLE =
    " Target IP (empty = unset; Enter saves, Esc cancels) ";
inline constexpr std::string_view PRIORITY_POPUP_TITLE = " sACN priority 0..200 (Enter saves, Esc cancels) ";
inline constexpr std::string_view PICKER_TITLE = " Egress interface (Enter selects, Esc cancels) ";

/// How long a flash stays in the header.
inline constexpr std::chrono::seconds FLASH_SHOWN{3};

/// What one frame shows of the engine and the log, copied before drawing so
/// that no lock is held while the frame is composed.
struct ScreenInput {
  EngineState state = EngineState::Stopped;
  std::uint32_t frame = 0;
  std::uint64_t loops_completed = 0;
  std::uint32_t packets_per_second = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t send_errors = 0;
  float master = 1.0f;
  std::optional<std::string> last_error;
  std::vector<std::optional<MonoTime>> last_send;
  MonoTime now{};                       // read once, right after last_send was copied
  std::vector<log::LogLine> log_lines;  // the newest, oldest first
};

/// Copies what the next frame shows: the counters one by one, then the last
/// error, the send times, the clock, and the newest `log_rows` log lines.
ScreenInput gather_screen_input(const EngineStatus& status, const log::LogSink& sink, std::size_t log_rows);

/// The log pane's row count on a screen `height` rows high.
std::size_t log_rows_for(std::uint16_t height);

/// Composes one whole frame into `buf` (which must be blank). Updates the
/// selection states of the table and the interface picker.
void compose_screen(CellBuffer& buf, TuiApp& app, const ScreenInput& input);

/// The text-entry popup: a box with `title` holding `text` and a cursor mark,
/// centred in `area`.
void draw_input_popup(CellBuffer& buf, Rect area, std::string_view title, std::string_view text);

/// The status cell of one surface row (see the table's status column).
Span surface_status(const SurfacePlan& plan, std::size_t index,
                    const std::vector<std::optional<MonoTime>>& sends, MonoTime now);

/// A log line as one row: line breaks taken out.
std::string log_row_text(std::string_view text);

}  // namespace vesk
