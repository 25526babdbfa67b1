// install-service and uninstall-service.
#include "service.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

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
    "{}Restart=always\n"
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

/// Puts `text` at `path` through a new file beside it that is flushed to disk
/// and then renamed over `path`, so that `path` holds the old file or the
/// whole new one, never a part. The new file gets 0644 less the umask; on
/// failure it is removed again.
Status replace_file(const std::string& path, std::string_view text) {
  const std::size_t slash = path.rfind('/') + 1;  // npos + 1 is 0: no directory part
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Hidden and without a unit suffix, so systemd never loads it; O_EXCL
    // keeps a file that another run left behind out of our way.
    temp = fmt::format("{}.{}.{}-{}", path.substr(0, slash), path.substr(slash), ::getpid(), attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 99)) return std::unexpected(AppError::os(errno));
  }
  Status done = write_all(fd, text);
  if (done && ::fsync(fd) != 0) done = std::unexpected(AppError::os(errno));
  if (::close(fd) != 0 && done && errno != EINTR) done = std::unexpected(AppError::os(errno));
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = std::unexpected(AppError::os(errno));
  if (!done) (void)::unlink(temp.c_str());
  return done;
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
                      const std::optional<std::string>& user) {
  std::string user_line = user ? fmt::format("User={}\n", *user) : std::string();
  return fmt::format(fmt::runtime(UNIT_TEMPLATE), name, exec_start, working_dir, user_line);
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

Status check_account(const std::optional<std::string>& user) {
  if (!user || user->empty()) return {};
  errno = 0;
  if (::getpwnam(user->c_str()) != nullptr) return {};
  const int err = errno;
  // Only these say the lookup itself failed; anything else is "no such user".
  if (err == EIO || err == EINTR || err == EMFILE || err == ENFILE || err == ENOMEM || err == ERANGE) {
    return std::unexpected(AppError(fmt::format("cannot look up the user account {}", *user), AppError::os(err)));
  }
  return std::unexpected(AppError(fmt::format("no user account named {} on this system", *user)));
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
  if (auto account = check_account(user); !account) return account;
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

  if (show_args.save) {
    if (auto saved = save_loaded_bindings(*loaded); !saved) return saved;
  }

  std::string exec_start = build_exec_start(bundle_path, *player, show_args, playback_args);
  std::string text = unit_text(name, exec_start, unit_path_value(working_dir), user);

  std::string path = unit_path(name);
  if (auto written = replace_file(path, text); !written) {
    return std::unexpected(AppError(fmt::format("cannot write {} (run this command as root, e.g. with sudo)", path),
                                    std::move(written.error())));
  }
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
