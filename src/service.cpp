// install-service and uninstall-service.
#include "service.hpp"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>
#include <fmt/format.h>

#include <dmxshow/bundle.hpp>
#include <dmxshow/frames.hpp>

#include "fd_write.hpp"
#include "load.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"

extern char** environ;

namespace vesk {
namespace {

constexpr std::string_view UNIT_TEMPLATE =
    "[Unit]\n"
    "Description=Vesk standalone show player ({})\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={}\n"
    "WorkingDirectory={}\n"
    "{}Restart={}\n"
    "RestartSec=2\n"
    "KillSignal=SIGINT\n"
    "TimeoutStopSec=5\n"
    "Nice=-10\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

/// Whether the UTF-8 text holds a Unicode white-space character; bytes that
/// do not decode are skipped.
bool has_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3Fu);
    }
    if (!ok) {
      ++i;
      continue;
    }
    if (is_white_space(c)) return true;
    i += len;
  }
  return false;
}

/// " (SIGKILL)" and the like for the signals with a name, else "".
std::string_view signal_suffix(int sig) {
  switch (sig) {
    case SIGHUP: return " (SIGHUP)";
    case SIGINT: return " (SIGINT)";
    case SIGQUIT: return " (SIGQUIT)";
    case SIGILL: return " (SIGILL)";
    case SIGTRAP: return " (SIGTRAP)";
    case SIGABRT: return " (SIGABRT)";
    case SIGBUS: return " (SIGBUS)";
    case SIGFPE: return " (SIGFPE)";
    case SIGKILL: return " (SIGKILL)";
    case SIGUSR1: return " (SIGUSR1)";
    case SIGSEGV: return " (SIGSEGV)";
    case SIGUSR2: return " (SIGUSR2)";
    case SIGPIPE: return " (SIGPIPE)";
    case SIGALRM: return " (SIGALRM)";
    case SIGTERM: return " (SIGTERM)";
    case SIGSTKFLT: return " (SIGSTKFLT)";
    case SIGCHLD: return " (SIGCHLD)";
    case SIGCONT: return " (SIGCONT)";
    case SIGSTOP: return " (SIGSTOP)";
    case SIGTSTP: return " (SIGTSTP)";
    case SIGTTIN: return " (SIGTTIN)";
    case SIGTTOU: return " (SIGTTOU)";
    case SIGURG: return " (SIGURG)";
    case SIGXCPU: return " (SIGXCPU)";
    case SIGXFSZ: return " (SIGXFSZ)";
    case SIGVTALRM: return " (SIGVTALRM)";
    case SIGPROF: return " (SIGPROF)";
    case SIGWINCH: return " (SIGWINCH)";
    case SIGIO: return " (SIGIO)";
    case SIGPWR: return " (SIGPWR)";
    case SIGSYS: return " (SIGSYS)";
    default: return "";
  }
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

/// The current directory, or the system error.
Result<std::string> current_dir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(AppError::os(errno));
    buf.resize(buf.size() * 2);
  }
}

/// The canonical path of the running program.
Result<std::string> player_path() {
  std::string link(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size());
    if (n < 0) {
      if (errno == ENOENT) return std::unexpected(AppError("no /proc/self/exe available. Is /proc mounted?"));
      return std::unexpected(AppError::os(errno));
    }
    if (static_cast<std::size_t>(n) < link.size()) {
      link.resize(static_cast<std::size_t>(n));
      break;
    }
    link.resize(link.size() * 2);
  }
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(AppError::os(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

/// A new file beside `path` that takes its place whole on `commit`, so that
/// `path` holds the old file or the whole new one, never a part. Made first,
/// so that a path we cannot write is known before anything else is written;
/// removed again unless committed.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::string& path) {
    const std::size_t slash = path.rfind('/') + 1;  // npos + 1 is 0: no directory part
    for (int attempt = 0;; ++attempt) {
      // Hidden and without a unit suffix, so systemd never loads it; O_EXCL
      // keeps a file that another run left behind out of our way.
      std::string temp = fmt::format("{}.{}.{}-{}", path.substr(0, slash), path.substr(slash), ::getpid(), attempt);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) return PendingFile(path, std::move(temp), fd);
      if (errno != EEXIST || attempt == 99) return std::unexpected(AppError::os(errno));
    }
  }
  PendingFile(PendingFile&& other) noexcept
      : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    if (fd_ < 0) return;
    (void)::close(fd_);
    (void)::unlink(temp_.c_str());
  }

  /// Writes `text`, flushes it to disk and renames the file over the path.
  Status commit(std::string_view text) {
    Status done = write_all(fd_, text);
    if (done && ::fsync(fd_) != 0) done = std::unexpected(AppError::os(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && done && errno != EINTR) done = std::unexpected(AppError::os(errno));
    if (done && ::rename(temp_.c_str(), path_.c_str()) != 0) done = std::unexpected(AppError::os(errno));
    if (!done) (void)::unlink(temp_.c_str());
    return done;
  }

 private:
  PendingFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  std::string path_;
  std::string temp_;
  int fd_;  // -1 once committed
};

/// Whether the lookup itself failed, as opposed to finding no such account.
bool lookup_failed(int err) {
  return err == EIO || err == EINTR || err == EMFILE || err == ENFILE || err == ENOMEM || err == ERANGE;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

/// Decimal digits as the user id systemd reads them as: no leading zero, and
/// neither of the "no user" values 65535 and (uid_t)-1.
std::optional<uid_t> user_id(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;
  }
  if (value == 65535) return std::nullopt;
  return static_cast<uid_t>(value);
}

constexpr const char* ACCESS_ACL = "system.posix_acl_access";

/// The access ACL of `path` (links followed) as the kernel stores it, with
/// every execute bit cleared; empty when it has none.
Result<std::string> read_access_acl(const std::string& path) {
  std::string acl;
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), ACCESS_ACL, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::string();
      return std::unexpected(AppError::os(errno));
    }
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), ACCESS_ACL, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::unexpected(AppError::os(errno));  // grown meanwhile: ask again
  }
  // A 4-byte version, then entries of a 16-bit tag, 16-bit permissions and a
  // 32-bit id, little-endian: bit 0 of the permissions is execute.
  constexpr std::size_t HEADER = 4, ENTRY = 8, PERM = 2;
  constexpr char EXECUTE = 0x01;
  if (acl.size() >= HEADER && (acl.size() - HEADER) % ENTRY == 0) {
    for (std::size_t at = HEADER + PERM; at < acl.size(); at += ENTRY) acl[at] = static_cast<char>(acl[at] & ~EXECUTE);
  }
  return acl;
}

/// Gives the open file `fd` the owner, group, read and write bits and access
/// ACL of `reference` (links followed). Set on the descriptor, never through
/// the name, which another account may replace.
Status take_access_of(int fd, const std::string& reference) {
  struct stat st {};
  if (::stat(reference.c_str(), &st) != 0) return std::unexpected(AppError::os(errno));
  auto acl = read_access_acl(reference);
  if (!acl) return std::unexpected(std::move(acl.error()));
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 0666) != 0) {
    return std::unexpected(AppError::os(errno));
  }
  // The ACL comes after the mode: setting it sets the group bits to its mask.
  if (!acl->empty()) {
    if (::fsetxattr(fd, ACCESS_ACL, acl->data(), acl->size(), 0) != 0) return std::unexpected(AppError::os(errno));
  } else if (::fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(AppError::os(errno));  // one inherited from the folder's default ACL
  }
  return {};
}

/// The account's groups as the service gets them: its own and every group that
/// lists it.
std::vector<gid_t> group_list(const Account& account) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

}  // namespace

std::string unit_path(std::string_view name) { return fmt::format("{}/{}.service", UNIT_DIR, name); }

std::string quote_unit_arg(std::string_view word) {
  std::string escaped;
  escaped.reserve(word.size());
  for (char c : word) {
    escaped += c;
    // systemd expands "%" specifiers and "$" variables in ExecStart, also inside quotes.
    if (c == '%' || c == '$') escaped += c;
  }
  bool needs_quotes = escaped.empty() || escaped.find_first_of("\"';\\") != std::string::npos ||
                      has_white_space(escaped);
  if (!needs_quotes) return escaped;
  std::string quoted = "\"";
  for (char c : escaped) {
    // A line feed or carriage return would end the setting's line; the C escape
    // keeps it on the line and systemd turns it back into the character.
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    if (c == '\r') {
      quoted += "\\r";
      continue;
    }
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string_view> unit_line_fault(std::string_view path) {
  if (path.find_first_of("\n\r") != std::string_view::npos || path.ends_with('\\')) {
    return "it holds a line break or ends in a backslash";
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!path.empty() && (blank(path.front()) || blank(path.back()))) return "it begins or ends with a blank or tab";
  return std::nullopt;
}

std::string unit_path_value(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string root_dir_text() { return "/"; }

std::string lexical_absolute(std::string_view path, std::string_view cwd) {
  std::string out;
  if (!path.empty() && path.front() == '/') {
    bool two = path.starts_with("//") && !path.starts_with("///");
    out = two ? "//" : "/";
  } else {
    out = std::string(cwd);
  }
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(pos, end - pos);
    if (!comp.empty() && comp != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out += comp;
    }
    pos = end + 1;
  }
  if (path.ends_with('/') && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::string parent_dir_text(std::string_view absolute_path) {
  std::string_view p = absolute_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (p == "/" || slash == std::string_view::npos) return root_dir_text();
  p = p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return root_dir_text();
  return std::string(p);
}

std::vector<std::string> option_words(const ShowArgs& s, const PlaybackArgs& p) {
  std::vector<std::string> w;
  auto pair = [&w](std::string_view option, std::string value) {
    // The command line refuses a separate value that begins with "-" (a
    // negative interval, "-0", a surface id like "-x"), so such a value is
    // attached with "=" to stay readable by the service's own player.
    if (value.starts_with('-')) {
      w.push_back(fmt::format("{}={}", option, value));
      return;
    }
    w.emplace_back(option);
    w.push_back(std::move(value));
  };
  if (s.bind) pair("--bind", *s.bind);
  for (const auto& v : s.targets) pair("--target", v);
  for (const auto& v : s.protocols) pair("--protocol", v);
  for (const auto& v : s.priorities) pair("--priority", v);
  for (const auto& v : s.mutes) pair("--mute", v);
  for (const auto& v : s.unmutes) pair("--unmute", v);
  if (s.no_verify) w.emplace_back("--no-verify");
  if (s.stream) w.emplace_back("--stream");
  if (p.loops) pair("--loops", std::to_string(*p.loops));
  if (p.start_frame) pair("--start-frame", std::to_string(*p.start_frame));
  if (p.start_time) pair("--start-time", number_text(*p.start_time));
  // NaN compares unequal, so it is written like any other non-default.
  if (!(p.speed == 1.0)) pair("--speed", number_text(p.speed));
  if (!(p.master == 1.0f)) pair("--master", number_text(p.master));
  if (p.window) pair("--window", *p.window);
  if (!(p.status_interval == 300.0)) pair("--status-interval", number_text(p.status_interval));
  return w;
}

std::string build_exec_start(std::string_view bundle_path, std::string_view player_path,
                             const ShowArgs& show_args, const PlaybackArgs& playback_args) {
  std::vector<std::string> words;
  words.push_back(quote_unit_arg(utf8_lossy(player_path)));
  words.emplace_back("play");
  words.push_back(quote_unit_arg(utf8_lossy(bundle_path)));
  for (const auto& w : option_words(show_args, playback_args)) words.push_back(quote_unit_arg(w));
  return join_words(words);
}

std::string unit_text(std::string_view name, std::string_view exec_start, std::string_view working_dir,
                      const std::optional<std::string>& user, bool finite) {
  std::string user_line = user ? fmt::format("User={}\n", *user) : std::string();
  return fmt::format(fmt::runtime(UNIT_TEMPLATE), name, exec_start, working_dir, user_line,
                     finite ? "on-failure" : "always");
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    return fmt::format("signal: {}{}{}", sig, signal_suffix(sig), WCOREDUMP(wait_status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(wait_status)) {
    int sig = WSTOPSIG(wait_status);
    return fmt::format("stopped (not terminated) by signal: {}{}", sig, signal_suffix(sig));
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, static_cast<unsigned>(wait_status));
}

Status run_systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.emplace_back("systemctl");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  if (err != 0) return std::unexpected(AppError("cannot run systemctl", AppError::os(err)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(AppError("cannot run systemctl", AppError::os(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(
      AppError(fmt::format("systemctl {} failed with {}", join_words(args), exit_status_text(status))));
}

Result<std::optional<Account>> find_account(const std::optional<std::string>& user) {
  if (!user || user->empty()) return std::nullopt;
  // systemd reads User= digits as a user id, never as a name. Digits that
  // are no valid id (a leading zero, 65535) are refused, not guessed at.
  const passwd* found = nullptr;
  int err = 0;
  if (!all_digits(*user)) {
    errno = 0;
    found = ::getpwnam(user->c_str());
    err = errno;
  } else if (const std::optional<uid_t> id = user_id(*user)) {
    errno = 0;
    found = ::getpwuid(*id);
    err = errno;
  }
  if (found != nullptr) return Account{found->pw_uid, found->pw_gid, found->pw_name};
  // Only these say the lookup itself failed; anything else is "no such user".
  if (lookup_failed(err)) {
    return std::unexpected(AppError(fmt::format("cannot look up the user account {}", *user), AppError::os(err)));
  }
  return std::unexpected(AppError(fmt::format("no user account named {} on this system", *user)));
}

namespace {

/// One thing the service's account must be able to do with a path (one the
/// caller keeps alive).
struct Probe {
  enum class Kind { Run, Enter, Read, ReadIfPresent };
  Kind kind;
  const char* path;
};

/// What the account met: the index of the first probe it failed (NONE: it
/// passed them all; ACCOUNT: the account itself could not be taken) and the error.
struct Finding {
  static constexpr int NONE = -1;
  static constexpr int ACCOUNT = -2;
  int step = NONE;
  int err = 0;
};

std::string cannot_check(std::string_view user) { return fmt::format("cannot check what user {} can reach", user); }

/// Tries `probes` in order in a child process that takes the account's user
/// id, group id and supplementary groups, as the service will.
Result<Finding> probe_as(const Account& account, std::string_view user, const std::vector<Probe>& probes) {
  // Everything the child touches is made before the fork: it only makes system calls.
  const std::vector<gid_t> groups = group_list(account);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(AppError(cannot_check(user), AppError::os(errno)));
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(AppError(cannot_check(user), AppError::os(err)));
  }
  if (pid == 0) {
    ::close(report[0]);
    Finding f;
    // The groups go first: dropping the user id drops the right to set them.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
      f = {Finding::ACCOUNT, errno};
    } else {
      for (std::size_t i = 0; i < probes.size(); ++i) {
        const auto [kind, path] = probes[i];
        bool failed = false;
        if (kind == Probe::Kind::Run) {
          failed = ::access(path, X_OK) != 0;
        } else if (kind == Probe::Kind::Enter) {
          failed = ::chdir(path) != 0;
        } else {
          const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          failed = fd < 0 && !(kind == Probe::Kind::ReadIfPresent && errno == ENOENT);
          if (fd >= 0) ::close(fd);
        }
        if (failed) {
          f = {static_cast<int>(i), errno};
          break;
        }
      }
    }
    (void)!::write(report[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(report[1]);
  Finding f;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof f)) {
    return std::unexpected(AppError(cannot_check(user), AppError(exit_status_text(status))));
  }
  if (f.step == Finding::ACCOUNT) return std::unexpected(AppError(cannot_check(user), AppError::os(f.err)));
  return f;
}

}  // namespace

Status check_reach(const Account& account, std::string_view user, const ServiceReach& reach) {
  std::vector<Probe> probes = {{Probe::Kind::Run, reach.player.c_str()},
                               {Probe::Kind::Enter, reach.working_dir.c_str()}};
  for (const auto& f : reach.files) probes.push_back({Probe::Kind::Read, f.c_str()});
  for (const auto& f : reach.files_if_present) probes.push_back({Probe::Kind::ReadIfPresent, f.c_str()});
  auto found = probe_as(account, user, probes);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->step == Finding::NONE) return {};
  const Probe& failed = probes[static_cast<std::size_t>(found->step)];
  const std::string_view verb = failed.kind == Probe::Kind::Run     ? "run"
                                : failed.kind == Probe::Kind::Enter ? "enter"
                                                                    : "read";
  return std::unexpected(
      AppError(fmt::format("user {} cannot {} {}", user, verb, failed.path), AppError::os(found->err)));
}

Result<int> read_error_as(const Account& account, std::string_view user, const std::string& path) {
  auto found = probe_as(account, user, {{Probe::Kind::Read, path.c_str()}});
  if (!found) return std::unexpected(std::move(found.error()));
  return found->step == Finding::NONE ? 0 : found->err;
}

Status keep_readable(int fd, const std::string& path, const std::string& reference, std::string_view user,
                     const ReadCheck& read_error) {
  // A file the account reads as made stays as any save makes it: copying an
  // owner or mode where none is needed can only be refused (a FAT stick).
  auto first = read_error(path);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == 0) return {};
  if (auto taken = take_access_of(fd, reference); !taken) return taken;
  auto again = read_error(path);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again == 0) return {};
  return std::unexpected(AppError(fmt::format("user {} cannot read it", user), AppError::os(*again)));
}

Status install_service(const ShowArgs& show_args, const PlaybackArgs& playback_args, const std::string& name,
                       const std::optional<std::string>& user) {
  // The show is loaded only as a check that the service's command line will
  // load and play. Every check comes before --save writes anything, so that a
  // refused install leaves the bundle as it was.
  ShowArgs checked_args = show_args;
  checked_args.save = false;
  auto loaded = load_show(checked_args, /*need_frames=*/false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto frames = check_frames(loaded->bundle, show_args.no_verify); !frames) return frames;
  auto account = find_account(user);
  if (!account) return std::unexpected(std::move(account.error()));
  if (auto settings = resolve_playback_settings(playback_args, loaded->bundle.manifest.show); !settings)
    return std::unexpected(std::move(settings.error()));

  std::string cwd;
  if (show_args.show.empty() || show_args.show.front() != '/') {
    auto dir = current_dir();
    if (!dir) return std::unexpected(AppError("cannot resolve the bundle path", std::move(dir.error())));
    cwd = std::move(*dir);
  }
  std::string bundle_path = lexical_absolute(show_args.show, cwd);
  std::string working_dir = utf8_lossy(parent_dir_text(bundle_path));
  if (auto fault = unit_line_fault(working_dir)) {
    return std::unexpected(
        AppError(fmt::format("cannot put the bundle's directory in a unit file ({}): {}", *fault, working_dir)));
  }

  auto player = player_path();
  if (!player) return std::unexpected(AppError("cannot resolve the player binary path", std::move(player.error())));

  // Another account may not reach what root does (a home folder of 0700, a
  // build under /root): the service would fail at every start. Only root can
  // take the account to look; without root the unit cannot be written anyway.
  dmxshow::BeforeRename keep_saved_readable;
  if (*account && (*account)->uid != 0 && ::geteuid() == 0) {
    const std::filesystem::path& dir = loaded->bundle.dir;
    auto absolute = [&cwd](const std::filesystem::path& p) { return lexical_absolute(p.string(), cwd); };
    const std::string manifest = absolute(dir / "manifest.json");
    const std::string bindings = absolute(dir / "bindings.json");
    const ServiceReach reach{*player, parent_dir_text(bundle_path),
                             {manifest, absolute(dmxshow::frames_path(loaded->bundle))},
                             {bindings}};
    if (auto reached = check_reach(**account, *user, reach); !reached) return reached;
    // Under a strict umask (027, 077) a new bindings.json would be root's
    // alone and the service could not read it: checked as the account before
    // it takes its name, it then takes what lets the account read the file it
    // replaces, else manifest.json.
    if (show_args.save) {
      keep_saved_readable = [account = **account, user = *user, absolute, bindings, manifest](
                                int fd, const std::filesystem::path& part) -> std::expected<void, dmxshow::IoError> {
        struct stat st {};
        const bool replaces = ::stat(bindings.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        auto kept = keep_readable(fd, absolute(part), replaces ? bindings : manifest, user,
                                  [&](const std::string& p) { return read_error_as(account, user, p); });
        if (!kept) return std::unexpected(dmxshow::IoError{0, kept.error().full()});
        return {};
      };
    }
  }

  const std::string path = unit_path(name);
  auto cannot_write = [&path](AppError cause) {
    return std::unexpected(
        AppError(fmt::format("cannot write {} (run this command as root, e.g. with sudo)", path), std::move(cause)));
  };
  // The unit's file is made before --save writes, so that an install that
  // cannot write its unit saves nothing either.
  auto unit_file = PendingFile::create(path);
  if (!unit_file) return cannot_write(std::move(unit_file.error()));
  if (show_args.save) {
    if (auto saved = save_loaded_bindings(*loaded, keep_saved_readable); !saved) return saved;
  }

  std::string exec_start = build_exec_start(bundle_path, *player, show_args, playback_args);
  std::string text =
      unit_text(name, exec_start, unit_path_value(working_dir), user, playback_args.loops.has_value());
  if (auto written = unit_file->commit(text); !written) return cannot_write(std::move(written.error()));
  if (auto r = run_systemctl({"daemon-reload"}); !r) return r;
  // A restart rather than "enable --now": a service that already runs must
  // pick up the command line just written.
  if (auto r = run_systemctl({"enable", name}); !r) return r;
  if (auto r = run_systemctl({"restart", name}); !r) return r;
  LOG_INFO(log::TARGET_SERVICE, "service {} installed and started; follow it with: journalctl -u {} -f", name, name);
  return {};
}

Status uninstall_service(const std::string& name) {
  std::string path = unit_path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError(fmt::format("no service unit at {}", path)));
  // A unit that is already stopped or disabled must still be removable.
  (void)run_systemctl({"disable", "--now", name});
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(AppError(fmt::format("cannot remove {} (run as root)", path), AppError::os(errno)));
  }
  if (auto r = run_systemctl({"daemon-reload"}); !r) return r;
  LOG_INFO(log::TARGET_SERVICE, "service {} removed", name);
  return {};
}

}  // namespace vesk
