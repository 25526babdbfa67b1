/*
 * Builds the inspect command's output for a loaded show: a text summary with an aligned surface
 * table or a JSON document, optionally a per-universe dump of one frame's channel values, and a
 * list of local IPv4 interfaces. Every piece reaches standard output through write_report, which
 * flushes stdio first and then writes the descriptor directly, so a failed write becomes an error
 * status. run_inspect loads the show, writes the chosen report and only then seeks and dumps the
 * requested frame, returning at the first failure.
 */
#include "inspect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dmxshow/bundle.hpp>
#include <dmxshow/surface_index.hpp>

#include "fd_write.hpp"
#include "load.hpp"

namespace vesk {

using dmxshow::Protocol;
using dmxshow::SacnAddressingMode;

namespace {

constexpr std::string_view EM_DASH = "\u2014";
constexpr std::size_t CHANNELS = 512;
constexpr std::size_t VALUES_PER_ROW = 24;

// Any protocol other than Sacn is written as artnet, and in mode_word any mode other than Unicast
// as multicast.
std::string_view protocol_word(Protocol p) { return p == Protocol::Sacn ? "sacn" : "artnet"; }

std::string_view mode_word(SacnAddressingMode m) {
  return m == SacnAddressingMode::Unicast ? "unicast" : "multicast";
}

/// `text` padded on the right with spaces to `width` characters.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Width is counted in code points, not bytes, so a name with multi-byte UTF-8 characters still
  // lines up; text already at or past `width` gets no padding and is not cut.
  const std::size_t length = char_count(text);
  if (length < width) out.append(width - length, ' ');
}

TableRow surface_row(const SurfacePlan& s) {
  // Art-Net rows show an em dash in the priority column, and a surface with no problem shows
  // "active" as its status.
  const bool sacn = s.protocol == Protocol::Sacn;
  return {
      s.name,
      sacn ? fmt::format("sACN {}", mode_word(s.sacnAddressingMode)) : std::string("Art-Net"),
      format_universe_list(s.universes),
      s.destination,
      sacn ? std::to_string(s.sacnPriority) : std::string(EM_DASH),
      s.problem ? *s.problem : std::string("active"),
  };
}

constexpr std::string_view REPORT_WRITE_FAILED = "cannot write the report";

/// Writes all of `text` to standard output. The text goes past stdio's buffer
/// so that a full disk or a reader that has gone (EPIPE: SIGPIPE is held back)
/// shows here instead of being dropped silently when the process exits.
Status write_report(std::string_view text) {
  // Whatever stdio still holds goes first, so the order stays.
  Status written = std::fflush(stdout) == 0 ? write_all(STDOUT_FILENO, text)
                                             : std::unexpected(AppError::os(errno));
  // The failure is wrapped under the report message, with the original error kept inside it.
  if (!written) return std::unexpected(AppError(std::string(REPORT_WRITE_FAILED), std::move(written.error())));
  return {};
}

/// The bundle directory as the text report shows it: canonical when possible.
std::string canonical_display(const std::filesystem::path& dir) {
  // With a null buffer realpath allocates its result, which the unique_ptr frees with std::free;
  // when resolving fails, the path is shown as given.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(dir.c_str(), nullptr), &std::free);
  if (resolved) return utf8_lossy(resolved.get());
  return utf8_lossy(dir.native());
}

/// True when bindings.json exists in `dir`, symbolic links followed.
bool bindings_file_present(const std::filesystem::path& dir) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link reads as absent, as does any other stat
  // failure.
  return ::stat((dir / "bindings.json").c_str(), &st) == 0;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  // Every scalar value starts with exactly one byte that is not a continuation byte.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Example: "é" is the bytes 0xC3 0xA9; 0xA9 & 0xC0 gives 0x80, a continuation byte, so the
    // pair counts as one character.
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

std::string format_table_row(const TableWidths& widths, const TableRow& cells) {
  std::string row;
  for (std::size_t i = 0; i < TABLE_COLUMNS; ++i) {
    // Two spaces separate columns, none lead the row; the last cell is padded as well, so rows can
    // end in spaces.
    if (i > 0) row += "  ";
    append_padded(row, cells[i], widths[i]);
  }
  return row;
}

std::string format_surface_table(const std::vector<SurfacePlan>& surfaces) {
  const TableRow header{"Surface", "Protocol", "Universes", "Destination", "Prio", "Status"};
  std::vector<TableRow> rows;
  rows.reserve(surfaces.size());
  for (const SurfacePlan& s : surfaces) rows.push_back(surface_row(s));

  TableWidths widths{};
  for (std::size_t i = 0; i < TABLE_COLUMNS; ++i) {
    // Each column is as wide as its widest cell, header included. Example: header "Prio" is 4 and
    // a priority "100" is 3, so the column stays 4 wide.
    widths[i] = char_count(header[i]);
    for (const TableRow& row : rows) widths[i] = std::max(widths[i], char_count(row[i]));
  }

  std::string out = format_table_row(widths, header) + "\n";
  for (std::size_t i = 0; i < TABLE_COLUMNS; ++i) {
    if (i > 0) out += "  ";
    // The underline uses the same widths and separators, so each run of dashes sits exactly under
    // its header.
    out.append(widths[i], '-');
  }
  out += "\n";
  for (const TableRow& row : rows) out += format_table_row(widths, row) + "\n";
  return out;
}

std::string format_text_report(const dmxshow::ShowManifest& manifest,
                               const std::vector<SurfacePlan>& surfaces,
                               const ReportContext& context) {
  const dmxshow::ShowMeta& show = manifest.show;
  std::string out;
  out += fmt::format("Show:       {}\n", show.name);
  out += fmt::format("Bundle:     {}\n", context.bundle_display);
  out += fmt::format("Frames:     {} @ {} fps ({}), loop [{}, {})\n", show.frameCount, show.fps,
                     format_clock(whole_seconds(show.durationS)), show.loopStartFrame,
                     show.loopEndFrame);
  out += fmt::format("Universes:  {}\n", manifest.universeCount);
  out += fmt::format("Checksum:   {} ({})\n", manifest.framesChecksum, manifest.checksumAlgo);
  // An absent bind address means the socket binds any address and the OS picks the route.
  out += fmt::format("Interface:  {}\n",
                     context.bind ? context.bind->to_string() : std::string("any (OS routing)"));
  out += fmt::format("Bindings:   {}\n",
                     context.bindings_present ? "bindings.json present" : "manifest defaults");
  out += "\n";
  out += format_surface_table(surfaces);
  out += "\n";
  out += "Surface ids (for --target etc.):\n";
  // The table shows names only, so the ids are listed here, one per surface in plan order.
  for (const SurfacePlan& s : surfaces) out += fmt::format("  {}  {}\n", s.id, s.name);
  return out;
}

namespace {

/// The manifest's universe table under its record field names.
nlohmann::json serialize_universe_slots(const std::vector<dmxshow::UniverseSlot>& slots) {
  nlohmann::json list = nlohmann::json::array();
  for (const dmxshow::UniverseSlot& slot : slots) {
    list.push_back({{"index", slot.index}, {"surfaceId", slot.surfaceId}, {"universe", slot.universe}});
  }
  return list;
}

/// The manifest's surface table under its record field names.
nlohmann::json serialize_surface_bindings(const std::vector<dmxshow::SurfaceBinding>& surfaces) {
  nlohmann::json list = nlohmann::json::array();
  for (const dmxshow::SurfaceBinding& s : surfaces) {
    list.push_back({
        {"id", s.id},
        {"name", s.name},
        {"protocol", protocol_word(s.protocol)},
        {"sacnAddressingMode", mode_word(s.sacnAddressingMode)},
        {"sacnPriority", s.sacnPriority},
        {"targetIp", s.targetIp},
        {"universes", s.universes},
    });
  }
  return list;
}

/// durationS as the report writes it: the shortest text that reads back to the
/// same double, with ".0" on a whole number; the JSON library's null when not finite.
std::string duration_json_text(double value) {
  // NaN or infinity gives null, matching what the JSON library writes for a non-finite number.
  if (!std::isfinite(value)) return "null";
  std::string text = number_text(value);
  // Example: a whole value printed as "12" becomes "12.0", while "12.5" stays as it is.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

nlohmann::json serialize_surface_plans(const std::vector<SurfacePlan>& surfaces) {
  nlohmann::json list = nlohmann::json::array();
  for (const SurfacePlan& s : surfaces) {
    list.push_back({
        {"destination", s.destination},
        {"enabled", s.enabled},
        {"id", s.id},
        {"name", s.name},
        {"protocol", protocol_word(s.protocol)},
        {"sacnAddressingMode", mode_word(s.sacnAddressingMode)},
        {"sacnPriority", s.sacnPriority},
        {"skipReason", s.problem ? nlohmann::json(*s.problem) : nlohmann::json(nullptr)},
        {"targetIp", s.targetIp},
        {"universes", s.universes},
    });
  }
  return list;
}

}  // namespace

std::string format_json_report(const dmxshow::ShowManifest& manifest,
                               const std::vector<SurfacePlan>& surfaces,
                               const std::string& bundle, std::optional<Ipv4> bind) {
  const dmxshow::ShowMeta& show = manifest.show;
  nlohmann::json report = nlohmann::json::object();
  // Absent bind address is written as JSON null rather than an empty string.
  report["bindInterface"] = bind ? nlohmann::json(bind->to_string()) : nlohmann::json(nullptr);
  report["bundle"] = bundle;
  nlohmann::json& m = report["manifest"];
  m["formatVersion"] = manifest.formatVersion;
  m["show"] = {
      // A placeholder: the library's float text is not always the shortest, so
      // the real text replaces it after writing.
      {"durationS", 0},
      {"fps", show.fps},
      {"frameCount", show.frameCount},
      {"keyframeInterval", show.keyframeInterval},
      {"loopEndFrame", show.loopEndFrame},
      {"loopStartFrame", show.loopStartFrame},
      {"name", show.name},
  };
  m["framesFile"] = manifest.framesFile;
  m["framesChecksum"] = manifest.framesChecksum;
  m["checksumAlgo"] = manifest.checksumAlgo;
  m["universeCount"] = manifest.universeCount;
  m["universes"] = serialize_universe_slots(manifest.universes);
  m["surfaces"] = serialize_surface_bindings(manifest.surfaces);
  report["surfaces"] = serialize_surface_plans(surfaces);

  // Invalid UTF-8 (possible only in a path) is written as U+FFFD instead of throwing.
  std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Every quotation mark inside a string is escaped, so this key text occurs once.
  constexpr std::string_view placeholder = "\"durationS\": 0";
  // dump with an indent of 2 writes each key as quote, name, quote, colon, space, value, which is
  // the exact shape the placeholder text matches.
  const auto at = text.find(placeholder);
  if (at != std::string::npos) {
    text.replace(at, placeholder.size(),
                 fmt::format("\"durationS\": {}", duration_json_text(show.durationS)));
  }
  // The dumped text does not end in a newline, so one is added for the terminal.
  text += "\n";
  return text;
}

std::string format_frame_dump(std::uint32_t frame, const dmxshow::ShowManifest& manifest,
                              std::span<const std::uint8_t> buffers) {
  std::string out = fmt::format("\nFrame {}:\n", frame);
  // Only universes present both in the manifest and in the buffer are dumped. Example: 3 slots
  // over 1024 bytes of buffers gives 2 universes.
  const std::size_t pairs = std::min(manifest.universes.size(), buffers.size() / CHANNELS);
  const dmxshow::SurfaceIndex by_id(manifest.surfaces);
  for (std::size_t i = 0; i < pairs; ++i) {
    const dmxshow::UniverseSlot& slot = manifest.universes[i];
    const auto values = buffers.subspan(i * CHANNELS, CHANNELS);
    const std::optional<std::size_t> at = by_id.find(slot.surfaceId);
    // A slot whose surface id is not in the manifest prints "?" as its surface name.
    const dmxshow::SurfaceBinding* surface = at ? &manifest.surfaces[*at] : nullptr;
    std::size_t non_zero = 0;
    std::size_t last_used = 0;
    for (std::size_t c = 0; c < CHANNELS; ++c) {
      if (values[c] != 0) {
        ++non_zero;
        // last_used ends as the 1-based number of the highest non-zero channel, or 0 when all 512
        // are zero.
        last_used = c + 1;
      }
    }
    out += fmt::format("  slot {} \u2192 universe {} ({}): {} non-zero channels, last used channel {}\n",
                       slot.index, slot.universe, surface ? surface->name : std::string("?"),
                       non_zero, last_used);
    // At least one row is printed even for an all-zero universe. Example: last_used 30 gives two
    // rows, channels 1 to 24 and then 25 to 30.
    const std::size_t shown = std::max<std::size_t>(last_used, 1);
    for (std::size_t start = 0; start < shown; start += VALUES_PER_ROW) {
      std::string row = "    ";
      const std::size_t end = std::min(shown, start + VALUES_PER_ROW);
      for (std::size_t c = start; c < end; ++c) {
        if (c > start) row += ' ';
        // Each value is right-aligned in three columns, so 0 to 255 line up down the rows.
        row += fmt::format("{:3}", values[c]);
      }
      out += row;
      out += "\n";
    }
  }
  return out;
}

std::string format_interfaces(const std::vector<LocalInterface>& interfaces) {
  if (interfaces.empty()) return "No IPv4 interfaces found.\n";
  std::string out;
  for (const LocalInterface& i : interfaces) {
    // Names pad to 12 and addresses to 16, room for the longest dotted quad plus a space; longer
    // names push the rest of the line right.
    append_padded(out, i.name, 12);
    out += ' ';
    append_padded(out, i.address.to_string(), 16);
    out += fmt::format(" /{}\n", i.prefix_len());
  }
  return out;
}

Status run_inspect(const cmd::Inspect& command) {
  // The frame source is dereferenced below only when a frame was requested, which is what
  // load_show is told here.
  auto loaded = load_show(command.show_args, command.frame.has_value());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const dmxshow::Bundle& bundle = loaded->bundle;
  const std::vector<SurfacePlan>& plans = loaded->plan.surfaces;

  Status written;
  if (command.json) {
    // The JSON report takes the bundle path as given, not resolved, and does not check for
    // bindings.json.
    written = write_report(format_json_report(bundle.manifest, plans, bundle.dir.native(), loaded->bind));
  } else {
    const ReportContext context{canonical_display(bundle.dir), loaded->bind,
                                bindings_file_present(bundle.dir)};
    written = write_report(format_text_report(bundle.manifest, plans, context));
  }
  // If the report could not be written, the frame dump is not attempted.
  if (!written) return written;

  if (command.frame) {
    dmxshow::FrameSource& frames = *loaded->frames;
    auto buffers = frames.seek(*command.frame);
    // A seek failure is wrapped as a frames error and ends the command before anything of the dump
    // is written.
    if (!buffers) return std::unexpected(wrap_frames_error(std::move(buffers.error())));
    return write_report(format_frame_dump(*command.frame, bundle.manifest, *buffers));
  }
  return {};
}

Status print_interfaces() { return write_report(format_interfaces(list_interfaces())); }

}  // namespace vesk
