// The real binary: where help, version, usage errors and the final error line
// go, and with which exit status, also when nobody reads them any more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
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
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The default disposition, whatever the test runner set.
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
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
      {{"interfaces"}, 1, 0},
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
