// The README's commands as a technician types them: every one names a
// command and options that exist, and those that only read (inspect without
// --save, interfaces, help) run from the source tree as shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <process.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::testing::run_process;

const fs::path SOURCE_DIR = fs::path(__FILE__).parent_path().parent_path();

/// The player's command lines in the README's code blocks, without "sudo"
/// and trailing comments, split into words; usage lines ("<COMMAND>") are
/// not commands.
std::vector<std::vector<std::string>> readme_commands() {
  std::ifstream in(SOURCE_DIR / "README.md");
  std::vector<std::vector<std::string>> commands;
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (!in_block) continue;
    if (line.starts_with("sudo ")) line.erase(0, 5);
    if (!line.starts_with("vesk-player ") || line.find_first_of("<[") != std::string::npos) continue;
    line = line.substr(0, line.find(" #"));
    std::istringstream words(line);
    std::vector<std::string> command;
    for (std::string w; words >> w;) command.push_back(w);
    commands.push_back(command);
  }
  return commands;
}

/// Whether the help text lists `option` as a whole word.
bool lists_option(const std::string& help, const std::string& option) {
  for (std::size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    if (end == help.size() || help[end] == ' ' || help[end] == '\n' || help[end] == ',') return true;
  }
  return false;
}

TEST(E2eReadme, EveryCommandShownExistsAndTheReadingOnesRun) {
  const auto commands = readme_commands();
  ASSERT_FALSE(commands.empty());
  for (const auto& command : commands) {
    std::string shown;
    for (const auto& w : command) shown += w + " ";
    SCOPED_TRACE(shown);
    ASSERT_GE(command.size(), 2u);
    const std::string& sub = command[1];
    const auto help = run_process({VESK_PLAYER_BIN, "help", sub});
    ASSERT_EQ(help.status, 0) << help.err;
    bool saves = false;
    for (const auto& w : command) {
      if (!w.starts_with("--")) continue;
      const std::string option = w.substr(0, w.find('='));
      EXPECT_TRUE(lists_option(help.out, option)) << option;
      saves = saves || option == "--save";
    }
    if ((sub == "inspect" || sub == "interfaces" || sub == "help") && !saves) {
      std::vector<std::string> argv = command;
      argv[0] = VESK_PLAYER_BIN;
      vesk::testing::RunOptions options;
      options.cwd = SOURCE_DIR.string();
      const auto r = run_process(argv, options);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

}  // namespace
