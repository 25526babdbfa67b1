#pragma once
// The command-line definition and its parse result.
#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace vesk
