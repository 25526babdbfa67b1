// The install rules, run on this build tree into a staging directory: the
// player lands in ${prefix}/bin and nothing else is installed (no test, no
// library, no header). `make uninstall` with the same DESTDIR and PREFIX then
// removes it and nothing else, with no build and no packages: it runs with a
// PATH that holds only make and rm. The directories stay, as they may be
// shared (/usr/local/bin).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bundle_writer.hpp>
#include <cstdlib>
#include <filesystem>
#include <process.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace dt = dmxshow::testing;
namespace fs = std::filesystem;
using vesk::testing::run_process;

const fs::path SOURCE_DIR = fs::path(__FILE__).parent_path().parent_path();

/// Every file, link and directory under `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path().lexically_relative(root));
  std::sort(found.begin(), found.end());
  return found;
}

/// The executable `name` as PATH finds it, or an empty path.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(E2eInstall, InstallsThePlayerUnderThePrefixAndUninstallRemovesOnlyIt) {
  const fs::path build_dir = fs::path(VESK_PLAYER_BIN).parent_path().parent_path();
  ASSERT_TRUE(fs::exists(build_dir / "cmake_install.cmake")) << build_dir;
  ASSERT_TRUE(fs::exists(SOURCE_DIR / "Makefile")) << SOURCE_DIR;
  // make and rm only: a recipe that builds (cmake) or installs packages
  // (scripts/install-deps runs under bash) cannot run.
  dt::TempDir tools;
  for (const std::string name : {"make", "rm"}) {
    const fs::path found = on_path(name);
    ASSERT_FALSE(found.empty()) << name << " is not on PATH";
    fs::create_symlink(fs::absolute(found), tools / name);
  }

  struct Case {
    std::vector<std::string> cmake_args;  // the prefix as `make install` passes it
    std::vector<std::string> make_args;
    std::string prefix;               // relative to the staging directory
    std::vector<std::string> others;  // not ours: uninstall leaves them
  };
  // Without a prefix the configured default applies, /usr/local, as in the Makefile.
  const std::vector<Case> cases = {
      {{}, {}, "usr/local", {"usr/local/bin/showctl", "opt/vesk/bin/vesk-player"}},
      {{"--prefix", "/opt/vesk"},
       {"PREFIX=/opt/vesk"},
       "opt/vesk",
       {"usr/local/bin/vesk-player", "opt/vesk/share/notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    dt::TempDir stage;
    vesk::testing::RunOptions options;
    options.env = {{"DESTDIR", stage.path().string()}};
    std::vector<std::string> argv = {"cmake", "--install", build_dir.string()};
    argv.insert(argv.end(), c.cmake_args.begin(), c.cmake_args.end());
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

    for (const std::string& other : c.others) stage.write_file(other, "not ours\n");
    std::vector<std::string> left = tree(stage.path());
    std::erase(left, (fs::path(c.prefix) / "bin" / "vesk-player").string());

    vesk::testing::RunOptions make_options;
    make_options.env = {{"PATH", tools.path().string()}};
    make_options.unset_env = {"MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX"};
    std::vector<std::string> make = {"make", "-C", SOURCE_DIR.string(), "uninstall",
                                     "DESTDIR=" + stage.path().string()};
    make.insert(make.end(), c.make_args.begin(), c.make_args.end());
    // A second run finds nothing to remove, and that is no failure.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const auto removed = run_process(make, make_options);
      ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
      EXPECT_EQ(tree(stage.path()), left);
    }
  }
}

}  // namespace
