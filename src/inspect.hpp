#pragma once
// The `inspect` and `interfaces` commands: what the player would do with a
// show, the channel values of one frame, and the local IPv4 interfaces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dmxshow/records.hpp>

#include "app_error.hpp"
#include "cli.hpp"
#include "net.hpp"
#include "plan.hpp"
#include "text.hpp"

namespace vesk {

inline constexpr std::size_t TABLE_COLUMNS = 6;
using TableRow = std::array<std::string, TABLE_COLUMNS>;
using TableWidths = std::array<std::size_t, TABLE_COLUMNS>;

/// Length of UTF-8 text in Unicode scalar values (what the table pads by).
std::size_t char_count(std::string_view text);

/// One row of the surfaces table: each cell left-aligned and padded with spaces
/// to its column's width (counted in characters, never cut), joined by two spaces.
std::string format_table_row(const TableWidths& widths, const TableRow& cells);

/// The surfaces table: header, separator and one row per surface plan, each
/// line ending in a newline.
std::string format_surface_table(const std::vector<SurfacePlan>& surfaces);

/// What the text report shows besides the manifest and the surface plans.
struct ReportContext {
  std::string bundle_display;  // the canonical bundle directory (or as given), as text
  std::optional<Ipv4> bind;
  bool bindings_present = false;
};

/// The text report of `inspect`, every line ending in a newline.
std::string format_text_report(const dmxshow::ShowManifest& manifest,
                               const std::vector<SurfacePlan>& surfaces,
                               const ReportContext& context);

/// The `--json` report (InspectReport): keys sorted, two-space pretty form,
/// followed by a newline. `bundle` is the bundle directory as given.
std::string format_json_report(const dmxshow::ShowManifest& manifest,
                               const std::vector<SurfacePlan>& surfaces,
                               const std::string& bundle, std::optional<Ipv4> bind);

/// The dump of frame `frame`: an empty line, "Frame N:", then per universe slot
/// its summary line and its channel values in rows of 24. `buffers` holds the
/// decoded universes back to back, 512 bytes each.
std::string format_frame_dump(std::uint32_t frame, const dmxshow::ShowManifest& manifest,
                              std::span<const std::uint8_t> buffers);

/// The listing of `interfaces`: one "name address /prefix" line per entry, or
/// "No IPv4 interfaces found." for an empty list.
std::string format_interfaces(const std::vector<LocalInterface>& interfaces);

/// The `inspect` command: loads the show (with frames only for --frame),
/// prints the text or JSON report, then the frame dump when asked. A report
/// that cannot be written in full is "cannot write the report" around the
/// system's error.
Status run_inspect(const cmd::Inspect& command);

/// The `interfaces` command: prints the local IPv4 interfaces. Fails only when
/// the listing cannot be written ("cannot write the report").
Status print_interfaces();

}  // namespace vesk
