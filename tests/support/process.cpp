/*
 * Runs a program in a forked child with stdin, stdout and stderr on pipes. The constructor writes
 * all of stdin at once and closes it. pump polls both output pipes and appends what arrives to the
 * result. wait pumps until both pipes reach end of file or the deadline set at construction
 * passes, then reaps the child. wait_for_stderr can be called before wait to block on some text,
 * and the destructor kills and reaps a child that wait never collected.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vesk::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.timeout) {
  // Every pipe end is close-on-exec, so the program keeps only the copies that dup2 places on 0, 1
  // and 2, since dup2 clears that flag on the new descriptor.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child only, the environment changes and chdir affect the child alone. Exit code 126
  // marks a failed chdir and 127 a failed exec, following the shell's convention.
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so that end of file on out and err depends only on the
  // child and its descendants.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Small inputs only: written at once, then closed so the child sees the end.
  signal(SIGPIPE, SIG_IGN);
  const std::string& text = options.stdin_text;
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(in_pipe[1], text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
}

ChildProcess::~ChildProcess() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::send_signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

// One poll of up to timeout_ms, then at most one read per ready pipe. A read of 0 or an error
// closes that pipe and stores -1, and poll ignores negative descriptors on later calls.
void ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

// Text already collected counts, so a needle printed before the call is found at once. The loop
// gives up as soon as stderr is closed, since no more can arrive.
bool ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (result_.err.find(needle) == std::string::npos) {
    if (err_fd_ < 0 || std::chrono::steady_clock::now() >= until) return false;
    pump(20);
  }
  return true;
}

// A second call returns the stored result. When the deadline passes the child is killed and the
// loop stops without draining; waitpid then reaps it. A child ended by a signal gets status -1 and
// the signal number.
ProcessResult ChildProcess::wait() {
  if (done_) return result_;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      kill(pid_, SIGKILL);
      result_.timed_out = true;
      break;
    }
    pump(50);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  if (WIFEXITED(status)) {
    result_.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.status = -1;
    result_.term_signal = WTERMSIG(status);
  }
  return result_;
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildProcess child(argv, options);
  return child.wait();
}

}  // namespace vesk::testing
