// The real binary: where help, version, usage errors, reports and the final
// error line go, and with which exit status, also when nobody reads them any
// more or the disk is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <bundle_writer.hpp>

#include "process.hpp"
#include "udp_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::testing::ProcessResult;
using vesk::testing::run_process;

ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), VESK_PLAYER_BIN);
  return run_process(args);
}

// A log line: local time, level, message.
const std::regex LOG_LINE(R"((^|\n)\d\d:\d\d:\d\d [A-Z]+ )");
// Exactly one line, the final error line.
const std::regex ONE_ERROR_LINE(R"(^\d\d:\d\d:\d\d ERROR .+\n$)");

TEST(E2eCli, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  const ProcessResult r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: vesk-player [OPTIONS] <COMMAND>"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("install-readonly"), std::string::npos) << r.err;
  EXPECT_FALSE(std::regex_search(r.err, LOG_LINE)) << r.err;
}

TEST(E2eCli, HelpAndVersionOnStdoutWithStatus0) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"play", "--version"}, {"inspect", "somewhere", "-V"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "vesk-player 1.9.52\n");
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult help = run({"help", "play"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vesk-player play [OPTIONS] <SHOW>"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(E2eCli, UsageErrorOnStderrWithStatus2) {
  const ProcessResult r = run({"inspect", "s", "--frame", "4294967296"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("4294967296 is not in 0..=4294967295"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos) << r.err;
  EXPECT_FALSE(std::regex_search(r.err, LOG_LINE)) << r.err;
}

TEST(E2eCli, FailedCommandEndsWithOneErrorLineAndStatus1) {
  const std::string missing = ::testing::TempDir() + "e2e-cli-no-such-bundle";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inspect", missing}, {"--log-level", "error", "inspect", missing},
        {"inspect", missing, "--log-level", "error"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, ONE_ERROR_LINE)) << r.err;
  }
}

// A value that holds line breaks or terminal controls (a show name, a
// --target) stays inside its one log line.
TEST(E2eCli, ControlCharactersInLoggedValuesStayOnOneLine) {
  dmxshow::testing::TempDir tmp;
  auto desc = dmxshow::testing::BundleDescription::simple(1, 4);
  desc.name = "Show\r\n00:00:00 ERROR forged\x1b[2J";
  const std::string show = dmxshow::testing::write_bundle(tmp / "show.dmxshow", desc).dir.string();
  const ProcessResult r = run({"inspect", show, "--target", "s1=1.2.3.4\n00:00:00 INFO  forged"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex line(R"(\d\d:\d\d:\d\d (INFO |WARN ) [^\x00-\x1f\x7f]*)");
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = r.err.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(r.err.substr(start, end - start), line)) << r.err.substr(start, end - start);
  }
  EXPECT_EQ(start, r.err.size()) << "unterminated last line";
  EXPECT_NE(r.err.find("INFO  opened 'Show\\r\\n00:00:00 ERROR forged\\u{1b}[2J': 4 frames"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("WARN  surface 'Surface 1' is skipped: invalid IP '1.2.3.4\\n00:00:00 INFO  forged'\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines, 3u) << r.err;  // opened, skipped, nothing will be sent
}

/// In a forked child: runs `args` (the program first) with SIGPIPE at its
/// default disposition, whatever the test runner set.
[[noreturn]] void exec_child(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

/// The player with `closed_fd` (1 or 2) writing into a pipe whose reader has
/// gone; the other stream goes to /dev/null.
class ClosedPipeChild {
 public:
  ClosedPipeChild(std::vector<std::string> args, int closed_fd) {
    args.insert(args.begin(), VESK_PLAYER_BIN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::close(fds[0]);  // gone before the child can write anything
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(fds[1], closed_fd);
      ::dup2(null, closed_fd == 1 ? 2 : 1);
      exec_child(args);
    }
    ::close(fds[1]);
  }
  ~ClosedPipeChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  /// The signal mask of one kind ("SigIgn", "SigCgt") from /proc.
  std::uint64_t signal_mask(const std::string& kind) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(kind + ":")) return std::stoull(line.substr(kind.size() + 1), nullptr, 16);
    }
    return 0;
  }
  void send_signal(int sig) const { ::kill(pid_, sig); }
  /// True once the child has ended; its wait status is then in `status`.
  bool ended() {
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  /// Waits up to `timeout` for the end; false when it is still running.
  bool wait_for_end(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string how_it_ended() const {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }

  int status = 0;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(E2eCli, OutputIntoAClosedPipeKeepsTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int closed_fd;
    int status;
  };
  const std::string missing = ::testing::TempDir() + "e2e-cli-no-such-bundle";
  const std::vector<Case> cases = {
      {{"--help"}, 1, 0},
      {{"play", "--version"}, 1, 0},
      {{"interfaces"}, 1, 1},  // a report that cannot be written fails its command
      {{"play", missing}, 2, 1},
      {{"play", missing, "--loops", "x"}, 2, 2},
      {{}, 2, 2},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line + (c.closed_fd == 1 ? " (stdout closed)" : " (stderr closed)"));
    ClosedPipeChild child(c.args, c.closed_fd);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_end(60s));
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == c.status) << child.how_it_ended();
  }
}

/// What a child run with its stdout somewhere else left behind.
struct Finished {
  int wait_status = 0;
  std::string out;  // what was read from stdout before it was closed
  std::string err;

  bool exited_with(int status) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == status; }
  std::string how_it_ended() const {
    if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  }
};

/// Reads `fd` into `into` until `enough` says so, the end of the stream or
/// the deadline.
template <class Enough>
void read_until(int fd, std::string& into, Enough enough, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (!enough(into)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

/// Runs the player with its stdout on `out_fd`, which is closed here once
/// the child has it, and collects its stderr. With `reader`, the read end of
/// stdout's pipe: read until `marker` shows, then closed, so that the rest of
/// the output meets a reader that has gone.
Finished run_with_stdout(std::vector<std::string> args, int out_fd, int reader = -1,
                         const std::string& marker = "") {
  args.insert(args.begin(), VESK_PLAYER_BIN);
  Finished result;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_pipe[1], 2);
    exec_child(args);
  }
  ::close(out_fd);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  if (reader >= 0) {
    read_until(reader, result.out, [&](const std::string& out) { return out.find(marker) != std::string::npos; },
               deadline);
    ::close(reader);
  }
  read_until(err_pipe[0], result.err, [](const std::string&) { return false; }, deadline);
  ::close(err_pipe[0]);
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.wait_status, 0);
  return result;
}

/// A pipe whose read end is already closed: its write end for the child.
int closed_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  return fds[1];
}

/// /dev/full for writing, when this machine has it and it refuses writes.
std::optional<int> open_full_device() {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::write(fd, "x", 1) == -1 && errno == ENOSPC) return fd;
  ::close(fd);
  return std::nullopt;
}

bool have_full_device() {
  const std::optional<int> fd = open_full_device();
  if (fd) ::close(*fd);
  return fd.has_value();
}

/// The log lines without their time stamps, and with every duration figure
/// ("in 0.1 s") made the same, which differs from run to run.
std::vector<std::string> comparable_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d )"))) << line;
    lines.push_back(std::regex_replace(line.substr(std::min<std::size_t>(9, line.size())),
                                       std::regex(R"([0-9]+\.[0-9] s\b)"), "N s"));
  }
  EXPECT_EQ(start, err.size()) << "unterminated last line: " << err;
  return lines;
}

/// Two universes of pattern frames; and one with enough universes that a
/// frame dump or a JSON report is far larger than a pipe holds.
struct ReportShows {
  dmxshow::testing::TempDir tmp;
  std::string small = dmxshow::testing::write_bundle(tmp / "small.dmxshow",
                                                     dmxshow::testing::BundleDescription::simple(2, 4))
                          .dir.string();
  std::string large = dmxshow::testing::write_bundle(tmp / "large.dmxshow",
                                                     dmxshow::testing::BundleDescription::simple(1500, 3))
                          .dir.string();
};

/// Every kind of report, each as a command line.
struct ReportCase {
  std::string what;
  std::vector<std::string> args;
};

std::vector<ReportCase> report_cases(const ReportShows& shows) {
  return {
      {"text report", {"inspect", shows.small, "--bind", ""}},
      {"json report", {"inspect", shows.small, "--bind", "", "--json"}},
      {"text report and frame dump", {"inspect", shows.small, "--bind", "", "--frame", "2"}},
      {"json report and frame dump", {"inspect", shows.small, "--bind", "", "--json", "--frame", "2"}},
      {"interfaces", {"interfaces"}},
  };
}

/// Exit 1, the command's usual log lines, then one final error line that
/// gives the system's reason.
void expect_report_failure(const Finished& failed, const std::vector<std::string>& args,
                           const std::string& cause) {
  EXPECT_TRUE(failed.exited_with(1)) << failed.how_it_ended() << "\n" << failed.err;
  const ProcessResult normal = run(args);
  ASSERT_EQ(normal.status, 0) << normal.err;
  std::vector<std::string> expected = comparable_lines(normal.err);
  expected.push_back("ERROR cannot write the report: " + cause);
  EXPECT_EQ(comparable_lines(failed.err), expected) << failed.err;
  // A partial write is a prefix of what a reader would have had.
  EXPECT_EQ(normal.out.substr(0, failed.out.size()), failed.out);
  EXPECT_LT(failed.out.size(), normal.out.size());
}

TEST(E2eCli, ReportIntoAFullDeviceFails) {
  if (!have_full_device()) GTEST_SKIP() << "no /dev/full that refuses writes";
  ReportShows shows;
  for (const ReportCase& c : report_cases(shows)) {
    SCOPED_TRACE(c.what);
    const std::optional<int> full = open_full_device();
    ASSERT_TRUE(full);
    expect_report_failure(run_with_stdout(c.args, *full), c.args, "No space left on device (os error 28)");
  }
}

TEST(E2eCli, ReportIntoAClosedPipeFails) {
  ReportShows shows;
  for (const ReportCase& c : report_cases(shows)) {
    SCOPED_TRACE(c.what);
    const int pipe_end = closed_pipe();
    ASSERT_GE(pipe_end, 0);
    expect_report_failure(run_with_stdout(c.args, pipe_end), c.args, "Broken pipe (os error 32)");
  }
}

// The reader goes away in the middle: what was written stays written, the
// command still fails. The pipe holds far less than the output, so the
// player is still writing when its reader closes.
TEST(E2eCli, ReportWhoseReaderGoesAwayHalfwayFails) {
  ReportShows shows;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string read_until;  // closed once this has been read
  };
  const std::vector<Case> cases = {
      {"json report", {"inspect", shows.large, "--bind", "", "--json"}, "\"manifest\""},
      // The report gets through whole; the dump after it does not.
      {"frame dump", {"inspect", shows.large, "--bind", "", "--frame", "1"}, "\nFrame 1:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    const Finished failed = run_with_stdout(c.args, fds[1], fds[0], c.read_until);
    EXPECT_NE(failed.out.find(c.read_until), std::string::npos) << failed.out;
    expect_report_failure(failed, c.args, "Broken pipe (os error 32)");
  }
}

TEST(E2eCli, HelpAndVersionIntoAFullDeviceKeepStatus0) {
  if (!have_full_device()) GTEST_SKIP() << "no /dev/full that refuses writes";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"--version"},
                                               {"help", "play"},
                                               {"inspect", "somewhere", "--version"}}) {
    SCOPED_TRACE(args[0]);
    const std::optional<int> full = open_full_device();
    ASSERT_TRUE(full);
    const Finished r = run_with_stdout(args, *full);
    EXPECT_TRUE(r.exited_with(0)) << r.how_it_ended();
    EXPECT_EQ(r.err, "");
  }
}

// Every log line of a long run fails to be written; playing goes on and the
// shutdown stays clean.
TEST(E2eCli, PlayWithStderrIntoAClosedPipePlaysAndEndsCleanly) {
  const std::string ip = "127.0.7.1";
  vesk::testing::UdpReceiver receiver(ip, 6454);
  dmxshow::testing::TempDir tmp;
  auto desc = dmxshow::testing::BundleDescription::simple(1, 100);
  desc.surfaces[0].targetIp = ip;
  desc.fps = 20;
  const std::string show = dmxshow::testing::write_bundle(tmp / "show.dmxshow", desc).dir.string();

  ClosedPipeChild child({"play", show, "--bind", ip, "--status-interval", "0.05"}, 2);
  ASSERT_TRUE(child.started());
  // Packets go out only after Start, which follows the shutdown handler.
  std::size_t packets = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (packets < 5 && !child.ended() && std::chrono::steady_clock::now() < until) {
    packets += receiver.drain().size();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(child.ended()) << child.how_it_ended();
  ASSERT_GE(packets, 5u);
  std::this_thread::sleep_for(300ms);  // a few status lines more
  ASSERT_FALSE(child.ended()) << child.how_it_ended();
  // Caught, not ignored: an ignored signal would stay ignored in the programs
  // the player starts (systemctl, the read-only setup's shell).
  const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_NE(child.signal_mask("SigCgt") & sigpipe, 0u);
  EXPECT_EQ(child.signal_mask("SigIgn") & sigpipe, 0u);
  child.send_signal(SIGTERM);
  ASSERT_TRUE(child.wait_for_end(30s));
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.how_it_ended();
}

}  // namespace
