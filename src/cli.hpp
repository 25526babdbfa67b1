#pragma once
// The command-line definition and its parse result.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"

namespace vesk {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

namespace cmd {
struct Tui {
  ShowArgs show_args;
  PlaybackArgs playback_args;
  bool autostart = false;
  bool operator==(const Tui&) const = default;
};
struct Play {
  ShowArgs show_args;
  PlaybackArgs playback_args;
  bool operator==(const Play&) const = default;
};
struct Inspect {
  ShowArgs show_args;
  bool json = false;
  std::optional<std::uint32_t> frame;
  bool operator==(const Inspect&) const = default;
};
struct Interfaces {
  bool operator==(const Interfaces&) const = default;
};
struct InstallService {
  ShowArgs show_args;
  PlaybackArgs playback_args;
  std::string name = "vesk-player";
  std::optional<std::string> user;
  bool operator==(const InstallService&) const = default;
};
struct InstallReadonly {
  std::optional<std::string> user;
  std::string name = "vesk-player";
  bool operator==(const InstallReadonly&) const = default;
};
struct UninstallService {
  std::string name = "vesk-player";
  bool operator==(const UninstallService&) const = default;
};
}  // namespace cmd

/// The chosen subcommand with its fields, in the order of the help.
using CliCommand = std::variant<cmd::Tui, cmd::Play, cmd::Inspect, cmd::Interfaces,
                                cmd::InstallService, cmd::InstallReadonly, cmd::UninstallService>;

struct Cli {
  LogLevel log_level = LogLevel::Info;
  CliCommand command;
};

/// The facade's level number of a LogLevel: error 1 .. trace 5.
inline int log_level_number(LogLevel level) { return static_cast<int>(level) + 1; }

/// What parsing the process arguments came to: a Cli to run, or an exit
/// (help, version or a usage error) whose text has to be printed.
struct CliExit {
  int status;           // 0 for help and version, 2 for a usage error
  std::string text;     // printed as is
  bool to_stderr;       // usage errors go to stderr, help and version to stdout
};
using CliParse = std::variant<Cli, CliExit>;

/// Parses the process arguments (argv[0] is the program's name). Pure: prints nothing.
CliParse parse_cli(const std::vector<std::string>& args);

/// The value text of a level, as typed and as the help lists it ("error" .. "trace").
std::string_view log_level_text(LogLevel level);
/// The level whose value text equals `text` exactly (case-sensitive), if any.
std::optional<LogLevel> parse_log_level(std::string_view text);

/// The value readers of the command line. Each returns the value or the
/// reason the text was refused, as shown after "invalid value ... :".
namespace cli {
/// A decimal integer read as signed 64-bit, then required to lie in 0..=4294967295.
std::expected<std::uint32_t, std::string> read_u32(std::string_view text);
/// A decimal integer 0..=18446744073709551615, optional leading "+".
std::expected<std::uint64_t, std::string> read_u64(std::string_view text);
/// Decimal floating-point text, or inf / infinity / nan in any case.
std::expected<double, std::string> read_f64(std::string_view text);
/// As read_f64, rounded once to 32-bit.
std::expected<float, std::string> read_f32(std::string_view text);
/// A service name: 1 to 200 ASCII letters, digits, '_' and '-', not beginning
/// with '-', so that it stays one plain word in a unit path, a systemctl call
/// and a sudo rule.
std::expected<std::string, std::string> read_service_name(std::string_view text);
/// An account name: empty, or up to 32 ASCII letters, digits, '_', '-' and
/// '.', not beginning with '-'.
std::expected<std::string, std::string> read_user_name(std::string_view text);
/// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
/// Jaro similarity of two names, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b);
/// The candidate most like `typed` when it is close enough to suggest (Jaro above 0.7).
std::optional<std::string> did_you_mean(std::string_view typed, const std::vector<std::string>& candidates);
}  // namespace cli

}  // namespace vesk
