// install-service, uninstall-service and install-readonly through the real
// binary, inside a mount namespace whose /etc is an overlay: the unit file
// lands in the sandbox, and systemctl is a stand-in that records its calls.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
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

  /// What the unit directory holds, sorted.
  std::vector<std::string> unit_dir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(box_.root() / "etc-up/systemd/system")) {
      names.push_back(e.path().filename());
    }
    std::ranges::sort(names);
    return names;
  }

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
  struct Case {
    std::string dir, reason;
  };
  const Case cases[] = {
      // A line break would add a setting of its own to the unit.
      {"x\nExecStartPre=-touch evil", "it holds a line break or ends in a backslash"},
      // systemd trims these, and the service would start in another directory.
      {"shows ", "it begins or ends with a blank or tab"},
      {"shows\t", "it begins or ends with a blank or tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::path show = write_show(c.dir + "/show.dmxshow");
    auto r = player({"install-service", show.string()});
    EXPECT_EQ(r.status, 1);
    // The log line shows line breaks and tabs escaped.
    std::string logged_dir;
    for (char ch : show.parent_path().string()) logged_dir += ch == '\n' ? "\\n" : ch == '\t' ? "\\t" : std::string(1, ch);
    EXPECT_NE(r.err.find(" ERROR cannot put the bundle's directory in a unit file (" + c.reason +
                         "): " + logged_dir + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(box_.calls(), "");
    EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/systemd/system"));
  }
}

TEST_F(ServiceE2e, HostileNamesAndUsersAreRefusedBeforeAnythingRuns) {
  fs::path show = write_show("show.dmxshow");
  box_.write("etc-up/fstab", "");
  box_.mkdir("etc-up/sudoers.d");
  box_.add_account("operator");
  const std::vector<std::string> names = {
      "x\nALL ALL=(ALL) NOPASSWD: ALL",  // a second sudo rule
      "../../../tmp/x",                  // a unit outside the unit directory
      "--runtime",                       // a systemctl option
      "vesk.player",                     // a drop-in that sudo skips
      "a,b", "*", "/", "..", ".", " ", "a b", "a=b", "", std::string(201, 'n'), "caf\u00e9",
  };
  const std::vector<std::string> users = {
      "pi\nExecStartPre=/bin/sh -c id",  // a line of its own in a unit that runs as root
      "op,erator", "-pi", "a b", "a:b", "root\n", std::string(33, 'u'), "caf\u00e9",
  };
  std::vector<std::vector<std::string>> lines;
  for (const auto& n : names) {
    lines.push_back({"install-service", show.string(), "--name=" + n});
    lines.push_back({"install-readonly", "--user", "operator", "--name=" + n});
    lines.push_back({"uninstall-service", "--name=" + n});
  }
  for (const auto& u : users) {
    lines.push_back({"install-service", show.string(), "--user=" + u});
    lines.push_back({"install-readonly", "--user=" + u});
  }
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto r = player(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: invalid value '")) << r.err;
    EXPECT_EQ(r.out, "");  // the setup script never ran
    EXPECT_EQ(box_.calls(), "");
    EXPECT_EQ(unit_dir(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/sudoers.d"));
    EXPECT_FALSE(box_.exists("etc-up/fstab.before-readonly"));
  }
}

TEST_F(ServiceE2e, UnitIsNeverWritableByOthers) {
  fs::path show = write_show("show.dmxshow");
  struct Case {
    const char* umask;
    const char* mode;
    bool earlier_unit;
  };
  const Case cases[] = {
      {"000", "644", false},
      {"022", "644", false},
      {"027", "640", false},
      {"000", "644", true},  // a world-writable unit of an earlier install is replaced
  };
  const std::string path = "etc-up/systemd/system/vesk-player.service";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + (c.earlier_unit ? " over an earlier unit" : ""));
    fs::remove_all(box_.root() / "etc-up/systemd/system");
    box_.mkdir("etc-up/systemd/system");
    if (c.earlier_unit) {
      box_.write(path, "[Unit]\n");
      fs::permissions(box_.root() / path, fs::perms::all);
    }
    auto r = box_.run({"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\"", PLAYER,
                       "install-service", show.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fmt::format("{:o}", static_cast<unsigned>(fs::status(box_.root() / path).permissions())), c.mode);
    EXPECT_TRUE(unit("vesk-player").starts_with("[Unit]\nDescription=Vesk standalone show player (vesk-player)\n"));
    EXPECT_EQ(unit_dir(), std::vector<std::string>{"vesk-player.service"});  // no temporary file beside it
  }
}

TEST_F(ServiceE2e, UnitWriteCutShortLeavesNothingBehind) {
  // A file size limit of zero stands for a full disk; the earlier unit, when
  // there is one, stays as it was.
  fs::path show = write_show("show.dmxshow");
  const std::string path = "etc-up/systemd/system/vesk-player.service";
  for (bool earlier_unit : {false, true}) {
    SCOPED_TRACE(earlier_unit ? "over an earlier unit" : "fresh");
    if (earlier_unit) box_.write(path, "[Unit]\n");
    auto r = box_.run({"sh", "-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"", PLAYER, "install-service",
                       show.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_log_message(r.err),
              "cannot write /etc/systemd/system/vesk-player.service (run this command as root, e.g. with sudo): "
              "File too large (os error 27)");
    EXPECT_EQ(box_.calls(), "");
    EXPECT_EQ(unit_dir(), earlier_unit ? std::vector<std::string>{"vesk-player.service"} : std::vector<std::string>{});
    if (earlier_unit) {
      EXPECT_EQ(unit("vesk-player"), "[Unit]\n");
    }
  }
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
  // An existing account whose name sudo would read as the two users op and erator.
  box_.add_account("op,erator");
  // No caller, or one whose name could not stand in a sudo rule, also when
  // --user is empty and the script looks at the caller itself.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {std::nullopt, {"install-readonly"}},
      {"op,erator", {"install-readonly"}},
      {"op,erator", {"install-readonly", "--user="}},
  };
  for (const auto& [sudo_user, args] : cases) {
    SCOPED_TRACE(sudo_user.value_or("no SUDO_USER") + " " + args.back());
    RunOptions options;
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    if (sudo_user) options.env = {{"SUDO_USER", *sudo_user}};
    auto r = player(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("   (no operator user given; skipped)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/sudoers.d"));
  }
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
