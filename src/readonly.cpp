// install-readonly: the embedded setup script fed to bash on its standard input.
#include "readonly.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "fd_write.hpp"
#include "service.hpp"

extern char** environ;

namespace vesk {
namespace {

/// Our environment with PLAYER_USER and SERVICE_NAME set to the given values.
std::vector<std::string> script_environment(const std::string& player_user, const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PLAYER_USER=") || entry.starts_with("SERVICE_NAME=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("PLAYER_USER=" + player_user);
  env.push_back("SERVICE_NAME=" + name);
  return env;
}

/// The running script, to which the signals that would stop the player are passed on.
std::atomic<pid_t> g_script{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void pass_on_to_script(int sig) {
  const int saved = errno;
  if (const pid_t pid = g_script.load(); pid > 0) (void)::kill(pid, sig);
  errno = saved;
}

/// While it lives, SIGTERM, SIGINT and SIGHUP stop the script, not the player
/// alone, which would leave the script changing the host after the caller was
/// told the setup failed. The player then waits for the script and reports
/// how it ended. A signal that came before the script started waits, held
/// back, until it runs; ignored signals stay ignored, for the script too.
class SignalsToScript {
 public:
  static constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

  SignalsToScript() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : SIGNALS) sigaddset(&held, sig);
    (void)::pthread_sigmask(SIG_BLOCK, &held, &old_mask_);
    struct sigaction action {};
    action.sa_handler = pass_on_to_script;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
      (void)::sigaction(SIGNALS[i], nullptr, &old_actions_[i]);
      if (old_actions_[i].sa_handler != SIG_IGN) (void)::sigaction(SIGNALS[i], &action, nullptr);
    }
  }
  ~SignalsToScript() {
    stop_passing();
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) (void)::sigaction(SIGNALS[i], &old_actions_[i], nullptr);
    (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalsToScript(const SignalsToScript&) = delete;
  SignalsToScript& operator=(const SignalsToScript&) = delete;

  /// The mask the script starts with: the player's own, nothing held back.
  const sigset_t& script_mask() const { return old_mask_; }

  /// From now on the signals go to `script`; one that came meanwhile goes now
  /// (one the caller blocks stays blocked, as for the script).
  void pass_to(pid_t script) {
    g_script.store(script);
    (void)::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  /// The script has ended: its pid is no longer passed anything.
  void stop_passing() { g_script.store(0); }

 private:
  sigset_t old_mask_{};
  struct sigaction old_actions_[std::size(SIGNALS)] {};
};

}  // namespace

std::string player_user_value(const std::optional<std::string>& user, const char* sudo_user) {
  if (user) return *user;
  // A caller name that could not stand in a sudo rule counts as no caller.
  if (sudo_user != nullptr && cli::read_user_name(sudo_user)) return sudo_user;
  return {};
}

Status install_readonly(const std::optional<std::string>& user, const std::string& name) {
  // An operator account named on the command line must exist: a sudo rule
  // for no one would leave the operator locked out. The rule names the
  // account as the system does, also when given by its user id.
  auto account = find_account(user);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::optional<std::string> operator_user = *account ? std::optional<std::string>((*account)->name) : user;
  std::vector<std::string> env_text =
      script_environment(player_user_value(operator_user, std::getenv("SUDO_USER")), name);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "bash";
  std::string arg1 = "-s";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(AppError("cannot run bash", AppError::os(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  SignalsToScript signals;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &signals.script_mask());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, "bash", &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (err != 0) {
    ::close(pipe_fds[1]);
    return std::unexpected(AppError("cannot run bash", AppError::os(err)));
  }
  signals.pass_to(pid);

  Status written = write_all(pipe_fds[1], READONLY_SCRIPT);
  ::close(pipe_fds[1]);
  // The script is waited for without reaping it, so that no signal is passed
  // on to its pid once that could name another process.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(AppError::os(errno));
  }
  signals.stop_passing();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(AppError::os(errno));
  }
  if (!written) return written;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(AppError(fmt::format(
      "read-only setup failed with {} (run as root: sudo vesk-player install-readonly)", exit_status_text(status))));
}

}  // namespace vesk
