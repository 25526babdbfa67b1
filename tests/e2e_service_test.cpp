// install-service, uninstall-service and install-readonly through the real
// binary, inside a mount namespace whose /etc is an overlay: the unit file
// lands in the sandbox, and systemctl is a stand-in that records its calls.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_writer.hpp"
#include "fixtures/service/sandbox.hpp"
#include "process.hpp"

namespace vesk {
namespace {

using namespace service_testing;

const std::string PLAYER = VESK_PLAYER_BIN;

/// The last line of `text` without its "HH:MM:SS LEVEL " head (level padded to five).
std::string last_log_message(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::size_t nl = t.rfind('\n');
  std::string line = t.substr(nl == std::string::npos ? 0 : nl + 1);
  return line.size() > 15 ? line.substr(15) : line;
}

/// A sandbox with a small show at `dir` (relative to the sandbox root).
class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    if (box_.root().empty() || box_.run({"true"}).status != 0) GTEST_SKIP() << "no private mount namespace here";
    // Readable for the unprivileged runs too.
    fs::permissions(box_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    box_.mkdir("etc-up/systemd/system");
  }

  fs::path write_show(const std::string& rel) {
    auto desc = dmxshow::testing::BundleDescription::simple(1, 4);
    return dmxshow::testing::write_bundle(box_.root() / rel, desc).dir;
  }

  ProcessResult player(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), PLAYER);
    return box_.run(args, options);
  }

  std::string unit(const std::string& name) { return box_.read("etc-up/systemd/system/" + name + ".service"); }

  std::string canonical_player() { return fs::canonical(PLAYER).string(); }

  Sandbox box_;
};

const std::string UNIT_TAIL =
    "Restart=always\n"
    "RestartSec=2\n"
    "KillSignal=SIGINT\n"
    "TimeoutStopSec=5\n"
    "Nice=-10\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string unit_head(const std::string& name, const std::string& exec, const std::string& dir) {
  return "[Unit]\n"
         "Description=Vesk standalone show player (" + name + ")\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec + "\n"
         "WorkingDirectory=" + dir + "\n";
}

TEST_F(ServiceE2e, InstallWritesTheUnitAndEnablesIt) {
  write_show("home/pi/show.dmxshow");
  RunOptions options;
  options.cwd = (box_.root() / "home/pi").string();
  auto r = player({"install-service", "show.dmxshow", "--target", "s1=10.0.0.5", "--speed", "1.5", "--master", "1",
                   "--status-interval", "300", "--user", "pi"},
                  options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string home = (box_.root() / "home/pi").string();
  EXPECT_EQ(unit("vesk-player"),
            unit_head("vesk-player",
                      canonical_player() + " play " + home + "/show.dmxshow --target s1=10.0.0.5 --speed 1.5", home) +
                "User=pi\n" + UNIT_TAIL);
  EXPECT_EQ(box_.calls(), "systemctl daemon-reload\nsystemctl enable --now vesk-player\n");
  EXPECT_EQ(last_log_message(r.err),
            "service vesk-player installed and started; follow it with: journalctl -u vesk-player -f");
}

TEST_F(ServiceE2e, InstallQuotesWordsAndHonoursTheName) {
  fs::path show = write_show("100% shows/a.dmxshow");
  auto r = player({"install-service", show.string() + "/", "--bind", "", "--target", "s1=", "--mute", "s1",
                   "--unmute", "s1", "--status-interval", "0", "--master", "0.8", "--window", "18:00-02:00",
                   "--no-verify", "--name", "stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string root = box_.root().string();
  EXPECT_EQ(unit("stage"), unit_head("stage",
                                     canonical_player() + " play \"" + root +
                                         "/100%% shows/a.dmxshow/\" --bind \"\" --target s1= --mute s1 --unmute s1 "
                                         "--no-verify --master 0.8 --window 18:00-02:00 --status-interval 0",
                                     root + "/100%% shows") +  // systemd refuses a quoted one
                               UNIT_TAIL);
  EXPECT_EQ(box_.calls(), "systemctl daemon-reload\nsystemctl enable --now stage\n");
}

TEST_F(ServiceE2e, ServiceCommandLineIsOneThePlayerAccepts) {
  // Values that begin with "-" but pass the settings: written as one word each.
  fs::path show = write_show("show.dmxshow");
  auto r = player({"install-service", show.string(), "--status-interval=-5", "--master=-0", "--start-time=-0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = unit("vesk-player");
  const std::size_t at = text.find("ExecStart=");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream line(text.substr(at + 10, text.find('\n', at) - at - 10));
  std::vector<std::string> words;
  for (std::string w; line >> w;) words.push_back(w);
  EXPECT_EQ(std::vector<std::string>(words.begin() + 3, words.end()),
            (std::vector<std::string>{"--start-time=-0", "--master=-0", "--status-interval=-5"}));
  // The pre-pass walks the words in order, so a refused word would come
  // before the version request at the end.
  words.push_back("--version");
  auto parsed = run_process(words);
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, "vesk-player 1.9.52\n");
}

TEST_F(ServiceE2e, DirectoryNameThatWouldBreakTheUnitIsRefused) {
  // A line break in a directory name would add a setting of its own to the unit.
  fs::path show = write_show("x\nExecStartPre=-touch evil/show.dmxshow");
  auto r = player({"install-service", show.string()});
  EXPECT_EQ(r.status, 1);
  std::string logged_dir = show.parent_path().string();  // the log line shows the line break escaped
  logged_dir.replace(logged_dir.find('\n'), 1, "\\n");
  EXPECT_NE(r.err.find(" ERROR cannot put the bundle's directory in a unit file (it holds a line break or ends in a "
                       "backslash): " + logged_dir + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(box_.calls(), "");
  EXPECT_FALSE(box_.exists("etc-up/systemd/system/vesk-player.service"));
}

TEST_F(ServiceE2e, RefusedShowOrOptionWritesNothing) {
  write_show("show.dmxshow");
  const std::vector<std::vector<std::string>> cases = {
      {"install-service", (box_.root() / "show.dmxshow").string(), "--speed", "0"},
      {"install-service", (box_.root() / "show.dmxshow").string(), "--start-frame", "4"},
      {"install-service", (box_.root() / "missing.dmxshow").string()},
  };
  for (const auto& args : cases) {
    auto r = player(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(box_.calls(), "");
    EXPECT_FALSE(box_.exists("etc-up/systemd/system/vesk-player.service"));
  }
}

TEST_F(ServiceE2e, NotRootFailsAfterLoadingAndCallsNoSystemctl) {
  fs::path show = write_show("show.dmxshow");
  auto r = box_.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PLAYER, "install-service",
                     show.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("opened '"), std::string::npos) << r.err;
  EXPECT_EQ(last_log_message(r.err),
            "cannot write /etc/systemd/system/vesk-player.service (run this command as root, e.g. with sudo): "
            "Permission denied (os error 13)");
  EXPECT_EQ(box_.calls(), "");
}

TEST_F(ServiceE2e, FailingSystemctlIsReported) {
  fs::path show = write_show("show.dmxshow");
  box_.write("fail/systemctl.daemon-reload", "1");
  auto r = player({"install-service", show.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_log_message(r.err), "systemctl daemon-reload failed with exit status: 1");
  EXPECT_EQ(box_.calls(), "systemctl daemon-reload\n");
  EXPECT_TRUE(box_.exists("etc-up/systemd/system/vesk-player.service"));

  box_.write("fail/systemctl.daemon-reload", "0");
  box_.write("fail/systemctl.enable", "3");
  r = player({"install-service", show.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_log_message(r.err), "systemctl enable --now vesk-player failed with exit status: 3");
}

TEST_F(ServiceE2e, UninstallWithoutUnitCallsNothing) {
  auto r = player({"uninstall-service", "--name", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_log_message(r.err), "no service unit at /etc/systemd/system/ghost.service");
  EXPECT_EQ(box_.calls(), "");
}

TEST_F(ServiceE2e, UninstallGoesOnWhenDisableFails) {
  box_.write("etc-up/systemd/system/stage.service", "[Unit]\n");
  box_.write("fail/systemctl.disable", "5");
  auto r = player({"uninstall-service", "--name", "stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box_.calls(), "systemctl disable --now stage\nsystemctl daemon-reload\n");
  EXPECT_TRUE(box_.removed("etc-up/systemd/system/stage.service"));
  EXPECT_EQ(last_log_message(r.err), "service stage removed");

  // The final reload's failure is the command's error; the file is gone by then.
  box_.write("etc-up/systemd/system/stage.service", "[Unit]\n");
  box_.write("fail/systemctl.daemon-reload", "1");
  r = player({"uninstall-service", "--name", "stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_log_message(r.err), "systemctl daemon-reload failed with exit status: 1");
  EXPECT_TRUE(box_.removed("etc-up/systemd/system/stage.service"));
}

TEST_F(ServiceE2e, InstallThenUninstallRoundTrip) {
  fs::path show = write_show("show.dmxshow");
  ASSERT_EQ(player({"install-service", show.string(), "--name", "stage"}).status, 0);
  auto r = player({"uninstall-service", "--name", "stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(box_.removed("etc-up/systemd/system/stage.service"));
  EXPECT_EQ(box_.calls(),
            "systemctl daemon-reload\nsystemctl enable --now stage\n"
            "systemctl disable --now stage\nsystemctl daemon-reload\n");
}

TEST_F(ServiceE2e, ReadonlyPassesTheOperatorAndName) {
  box_.write("etc-up/fstab", "");
  box_.mkdir("etc-up/sudoers.d");
  box_.add_account("operator");
  RunOptions options;
  options.unset_env = {"PLAYER_USER", "SERVICE_NAME"};
  options.env = {{"SUDO_USER", "operator"}};
  // An empty --user is passed on empty; the script then takes the sudo caller.
  auto r = player({"install-readonly", "--user", "", "--name", "stage"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("7/7 done. Reboot to apply: sudo reboot\n")) << r.out;
  EXPECT_TRUE(box_.read("etc-up/sudoers.d/020_stage").starts_with("operator ALL=(root) NOPASSWD: "));
}

TEST_F(ServiceE2e, ReadonlyWithoutOperatorSkipsTheSudoRule) {
  box_.write("etc-up/fstab", "");
  box_.mkdir("etc-up/sudoers.d");
  RunOptions options;
  options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
  auto r = player({"install-readonly"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   (no operator user given; skipped)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/sudoers.d"));
}

TEST_F(ServiceE2e, ReadonlyNotRootFails) {
  auto r = box_.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PLAYER, "install-readonly"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run as root (sudo)\n"), std::string::npos) << r.err;
  EXPECT_EQ(last_log_message(r.err),
            "read-only setup failed with exit status: 1 (run as root: sudo vesk-player install-readonly)");
  EXPECT_EQ(box_.calls(), "");
  EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/systemd/system"));
}

}  // namespace
}  // namespace vesk
