// The install rules, run on this build tree into a staging directory: the
// player lands in ${prefix}/bin and nothing else is installed (no test, no
// library, no header).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bundle_writer.hpp>
#include <filesystem>
#include <process.hpp>
#include <string>
#include <vector>

namespace {

namespace dt = dmxshow::testing;
namespace fs = std::filesystem;
using vesk::testing::run_process;

/// Every file, link and directory under `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path().lexically_relative(root));
  std::sort(found.begin(), found.end());
  return found;
}

TEST(E2eInstall, InstallsThePlayerUnderThePrefixAndNothingElse) {
  const fs::path build_dir = fs::path(VESK_PLAYER_BIN).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(build_dir / "cmake_install.cmake")) << build_dir;
  struct Case {
    std::vector<std::string> prefix_args;
    std::string prefix;  // relative to the staging directory
  };
  // Without --prefix the configured default applies: /usr/local.
  const std::vector<Case> cases = {{{}, "usr/local"}, {{"--prefix", "/opt/vesk"}, "opt/vesk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    dt::TempDir stage;
    vesk::testing::RunOptions options;
    options.env = {{"DESTDIR", stage.path().string()}};
    std::vector<std::string> argv = {"cmake", "--install", build_dir.string()};
    argv.insert(argv.end(), c.prefix_args.begin(), c.prefix_args.end());
    const auto r = run_process(argv, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> expected;
    fs::path dir;
    for (const auto& part : fs::path(c.prefix) / "bin" / "vesk-player") {
      dir /= part;
      expected.push_back(dir.string());
    }
    EXPECT_EQ(tree(stage.path()), expected);

    const fs::path player = stage.path() / c.prefix / "bin" / "vesk-player";
    struct stat st {};
    ASSERT_EQ(::stat(player.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IXOTH, 0u);
    const auto version = run_process({player.string(), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("vesk-player ", 0), 0u) << version.out;
  }
}

}  // namespace
