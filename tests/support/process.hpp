#pragma once
// Runs a program as a child process and collects what it prints.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::testing {

struct ProcessResult {
  int status = -1;     // exit status, or -1 when killed by a signal
  int term_signal = 0; // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string stdin_text;
  std::string cwd;
  std::chrono::milliseconds timeout{60000};  // SIGKILL after this
};

/// Starts a child, lets the caller signal it, and collects its output.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void send_signal(int sig);
  /// Reads stderr until `needle` appears or the time is up; true when it appeared.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  /// Waits for the end (SIGKILL after the run's timeout) and returns everything it printed.
  ProcessResult wait();

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  ProcessResult result_;
  bool done_ = false;
};

/// Runs argv to its end.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace vesk::testing
