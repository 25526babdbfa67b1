#pragma once
// install-service and uninstall-service: a systemd unit that plays a show on
// boot, and the systemctl calls around it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "args.hpp"

namespace vesk {

/// Where unit files are written.
inline constexpr std::string_view UNIT_DIR = "/etc/systemd/system";

/// "/etc/systemd/system/{name}.service"; the command line has checked the name.
std::string unit_path(std::string_view name);

/// Escapes one word for ExecStart: "%" and "$" doubled, and the word quoted
/// when it is empty or holds white space, '"', '\'', ';' or '\\' (inside the
/// quotes '\\' and '"' get a backslash, a line feed reads "\n", a carriage return "\r").
std::string quote_unit_arg(std::string_view word);

/// A path for WorkingDirectory: "%" doubled and nothing quoted, since systemd
/// takes the rest of the line as the path and refuses a quoted one.
std::string unit_path_value(std::string_view path);

/// Why `path` cannot stand unquoted as a setting's value, as the words of a
/// message, or nullopt when it can: a line feed or carriage return ends the
/// line, a trailing backslash joins the next line on, and systemd trims blanks
/// and tabs at either end, which would name another directory.
std::optional<std::string_view> unit_line_fault(std::string_view path);

/// The working directory written when the bundle path has no parent: "/".
std::string root_dir_text();

/// `path` made absolute by text alone against `cwd`: repeated "/" collapse,
/// "." components go, ".." stays, a leading "//" (exactly two) and a trailing
/// "/" are kept. `cwd` is only read for a relative path.
std::string lexical_absolute(std::string_view path, std::string_view cwd);

/// The absolute path without its last component; "/" when it has none.
std::string parent_dir_text(std::string_view absolute_path);

/// The words that repeat the show and playback options on the service's
/// command line, in their fixed order; defaults and --save are left out.
/// An option and its value are two words, or one ("--opt=-5") when the value
/// begins with "-".
std::vector<std::string> option_words(const ShowArgs& show_args, const PlaybackArgs& playback_args);

/// The ExecStart value: the quoted player path, "play", the quoted bundle
/// path and the quoted option words, joined by single spaces.
std::string build_exec_start(std::string_view bundle_path, std::string_view player_path,
                             const ShowArgs& show_args, const PlaybackArgs& playback_args);

/// The whole unit file. `working_dir` is already escaped; `user` absent means
/// no User line (an empty user still writes "User="). A `finite` show (one
/// with a loop limit) is restarted only when it fails, so that it stays
/// finished once it has played.
std::string unit_text(std::string_view name, std::string_view exec_start, std::string_view working_dir,
                      const std::optional<std::string>& user, bool finite = false);

/// How a wait status reads: "exit status: 1", "signal: 9 (SIGKILL)", with
/// " (core dumped)" when the process dumped core.
std::string exit_status_text(int wait_status);

/// Runs "systemctl" (found through PATH) with `args`, sharing our standard
/// streams, and waits for it; a start failure or a non-zero end is an error.
Status run_systemctl(const std::vector<std::string>& args);

/// An account a service may run as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // as the account database has it
};

/// The account `user` names: decimal digits are a user id, as systemd reads
/// them, anything else a name. Absent or empty names none; one that names no
/// account is an error, since the unit would fail at every start.
Result<std::optional<Account>> find_account(const std::optional<std::string>& user);

/// What the service's account must reach for `play` to start.
struct ServiceReach {
  std::string player;                       // to run
  std::string working_dir;                  // to start in
  std::vector<std::string> files;           // to read
  std::vector<std::string> files_if_present;  // to read when they exist (bindings.json)
};

/// Checks, as `account` (its user id, group id and supplementary groups, in
/// a child process that takes them), that it reaches everything in `reach`.
/// The error names the account by `user` as given, the path and the cause.
Status check_reach(const Account& account, std::string_view user, const ServiceReach& reach);

/// Whether `account` (named `user` as given) reads `path`, checked as it is
/// by check_reach: 0 when it does, else the error of its attempt.
Result<int> read_error_as(const Account& account, std::string_view user, const std::string& path);

/// Says, as the service's account, whether it reads a path: 0, or the error.
using ReadCheck = std::function<Result<int>(const std::string& path)>;

/// Makes the new file `path` (open as `fd`) one the service's account `user`
/// reads: left as made when it does; else it takes the owner, group, read and
/// write bits and access ACL of `reference` (execute bits dropped) and is
/// checked again. An error when that fails or the account still cannot read it.
Status keep_readable(int fd, const std::string& path, const std::string& reference, std::string_view user,
                     const ReadCheck& read_error);

/// Checks that the show, its frames, the options and the account will load
/// and play, writes the unit for `name`, reloads systemd, enables the unit and
/// restarts it (so that a running service takes up the new unit).
Status install_service(const ShowArgs& show_args, const PlaybackArgs& playback_args,
                       const std::string& name, const std::optional<std::string>& user);

/// Stops, disables and removes the unit for `name`, then reloads systemd.
Status uninstall_service(const std::string& name);

}  // namespace vesk
