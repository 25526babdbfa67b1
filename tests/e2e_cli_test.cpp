// The real binary: where help, version, usage errors and the final error line
// go, and with which exit status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "process.hpp"

namespace {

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

}  // namespace
