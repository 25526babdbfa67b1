// install-service, uninstall-service and install-readonly through the real
// binary, inside a mount namespace whose /etc is an overlay: the unit file
// lands in the sandbox, and systemctl is a stand-in that records its calls.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acl.hpp"
#include "bundle_writer.hpp"
#include "fixtures/service/sandbox.hpp"
#include "process.hpp"

namespace vesk {
namespace {

using namespace service_testing;
using vesk::testing::access_acl;
using vesk::testing::read_for_user;
using vesk::testing::set_access_acl;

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
    // The accounts the tests take must be able to run the player wherever the
    // build lies (a clone under /root is out of their reach): they get one here.
    player_ = (box_.root() / "opt/vesk-player").string();
    place_player(player_);
  }

  /// The player at `path` (a link to the build's when the file system allows one).
  static void place_player(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::error_code ec;
    fs::create_hard_link(PLAYER, path, ec);
    if (ec) fs::copy_file(PLAYER, path);
  }

  fs::path write_show(const std::string& rel) {
    auto desc = dmxshow::testing::BundleDescription::simple(1, 4);
    return dmxshow::testing::write_bundle(box_.root() / rel, desc).dir;
  }

  ProcessResult player(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), player_);
    return box_.run(args, options);
  }

  std::string unit(const std::string& name) { return box_.read("etc-up/systemd/system/" + name + ".service"); }

  std::string canonical_player() { return fs::canonical(player_).string(); }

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
  std::string player_;
};

/// Accounts whose names are digits that are not their user ids.
const std::string DIGIT_NAMED_ACCOUNTS =
    "1500:x:1700:1700::/nonexistent:/usr/sbin/nologin\n"
    "4321:x:1701:1701::/nonexistent:/usr/sbin/nologin\n";

/// A table whose root the setup makes read-only.
const std::string FSTAB = "/dev/mmcblk0p2  /  ext4  defaults  0  1\n";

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
  box_.add_account("pi");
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
  EXPECT_EQ(box_.calls(), "systemctl daemon-reload\nsystemctl enable vesk-player\nsystemctl restart vesk-player\n");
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
  EXPECT_EQ(box_.calls(), "systemctl daemon-reload\nsystemctl enable stage\nsystemctl restart stage\n");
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
  box_.write("etc-up/fstab", FSTAB);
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
    auto r = box_.run({"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\"", player_,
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
    auto r = box_.run({"sh", "-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"", player_, "install-service",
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

/// The messages of the ERROR lines in `text`, without their heads.
std::vector<std::string> error_messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 15 && line.compare(8, 7, " ERROR ") == 0) out.push_back(line.substr(15));
  }
  return out;
}

TEST_F(ServiceE2e, RefusedShowFramesOptionOrAccountWritesNothing) {
  // A service that would fail at every start is refused before anything is
  // written or run, with the error play gives for the same bundle; --save
  // then leaves the bundle's settings alone too.
  using Desc = dmxshow::testing::BundleDescription;
  struct Case {
    const char* what;
    std::function<void(Desc&)> edit;
    std::vector<std::string> options;
    std::string error;      // "{dir}" and "{sum}" (the file's real checksum) filled in; empty: accepted
    std::string unit_line;  // accepted: a line the unit holds
    bool like_play;      // refused: play stops at the same error
    bool remove_frames;  // the bundle has no frames file
  };
  const auto plain = [](Desc&) {};
  const auto wrong_sum = [](Desc& d) { d.checksum_text = "0123456789abcdef"; };
  const std::string missing = "cannot read {dir}/frames.bin: No such file or directory (os error 2)";
  const std::string bad_sum =
      "frames.bin checksum {sum} does not match the manifest (0123456789abcdef); the bundle is corrupt or incomplete";
  const Case cases[] = {
      {"frames_file_missing", plain, {}, missing, "", true, true},
      {"frames_file_missing_unverified", plain, {"--no-verify"}, missing, "", true, true},
      {"checksum_mismatch", wrong_sum, {}, bad_sum, "", true, false},
      {"checksum_mismatch_streamed", wrong_sum, {"--stream"}, bad_sum, "", true, false},
      {"checksum_mismatch_unverified_is_accepted", wrong_sum, {"--no-verify"}, "", "--no-verify", true, false},
      // The structure is checked also when the checksum is not.
      {"trailer_damaged_unverified", [](Desc& d) { d.tamper.trailer_magic = "VESKDMX0"; }, {"--no-verify"},
       "frames.bin has a bad magic", "", true, false},
      {"truncated", [](Desc& d) { d.tamper.truncate_to = 50; }, {}, "frames.bin is truncated", "", true, false},
      {"header_disagrees_with_manifest", [](Desc& d) { d.tamper.fps = 25; }, {"--stream"},
       "frames.bin does not match manifest.json: fps differs", "", true, false},
      {"unknown_user", plain, {"--user", "ghost"}, "no user account named ghost on this system", "", false, false},
      {"unknown_user_and_damaged_frames", wrong_sum, {"--user", "ghost"}, bad_sum, "", true, false},
      {"empty_user_is_accepted", plain, {"--user", ""}, "", "User=", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto desc = Desc::simple(1, 4);
    c.edit(desc);
    const fs::path dir = box_.root() / (std::string(c.what) + ".dmxshow");
    const auto written = dmxshow::testing::write_bundle(dir, desc);
    if (c.remove_frames) fs::remove(written.frames_path());
    box_.write("calls.log", "");
    fs::remove_all(box_.root() / "etc-up/systemd/system");
    box_.mkdir("etc-up/systemd/system");

    std::vector<std::string> args = {"install-service", dir.string(), "--save"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = player(args);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(box_.calls(), "systemctl daemon-reload\nsystemctl enable vesk-player\nsystemctl restart vesk-player\n");
      const std::string text = unit("vesk-player");
      EXPECT_TRUE(text.find(" " + c.unit_line + "\n") != std::string::npos ||
                  text.find("\n" + c.unit_line + "\n") != std::string::npos)
          << text;
      EXPECT_TRUE(fs::exists(dir / "bindings.json"));
      continue;
    }
    std::string error = c.error;
    auto fill = [&error](const std::string& key, const std::string& value) {
      if (auto at = error.find(key); at != std::string::npos) error.replace(at, key.size(), value);
    };
    fill("{dir}", dir.string());
    fill("{sum}", dmxshow::testing::checksum_hex(written.frames.bytes));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(error_messages(r.err), std::vector<std::string>{error}) << r.err;
    EXPECT_EQ(last_log_message(r.err), error);
    EXPECT_EQ(box_.calls(), "");
    EXPECT_EQ(unit_dir(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "bindings.json"));
    if (!c.like_play) continue;
    // play, loaded whole and streamed, stops at the same line before it sends
    // anything; a network namespace of its own keeps it off every network.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "play --stream" : "play");
      std::vector<std::string> play = {"unshare", "-n", player_, "play", dir.string()};
      for (std::size_t i = 0; i < c.options.size(); ++i) {
        if (c.options[i] == "--user") {
          ++i;  // not an option of play
        } else if (c.options[i] != "--stream") {
          play.push_back(c.options[i]);
        }
      }
      if (stream) play.emplace_back("--stream");
      RunOptions options;
      options.timeout = std::chrono::seconds(30);
      auto p = box_.run(play, options);
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(error_messages(p.err), std::vector<std::string>{error}) << p.err;
    }
  }
}

TEST_F(ServiceE2e, RefusedShowOrOptionWritesNothing) {
  write_show("show.dmxshow");
  const std::vector<std::vector<std::string>> cases = {
      {"install-service", (box_.root() / "show.dmxshow").string(), "--speed", "0", "--save"},
      {"install-service", (box_.root() / "show.dmxshow").string(), "--start-frame", "4", "--save"},
      {"install-service", (box_.root() / "missing.dmxshow").string()},
  };
  for (const auto& args : cases) {
    auto r = player(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(box_.calls(), "");
    EXPECT_FALSE(box_.exists("etc-up/systemd/system/vesk-player.service"));
    EXPECT_FALSE(fs::exists(box_.root() / "show.dmxshow" / "bindings.json")) << args[2];
  }
}

TEST_F(ServiceE2e, NotRootFailsAfterLoadingAndCallsNoSystemctl) {
  // The account may write the bundle but not the unit directory: --save must
  // not write what the refused install would have used.
  fs::path show = write_show("show.dmxshow");
  ASSERT_EQ(::chown(show.c_str(), 65534, 65534), 0);
  auto r = box_.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", player_, "install-service",
                     show.string(), "--save", "--target", "s1=10.0.0.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("opened '"), std::string::npos) << r.err;
  EXPECT_EQ(error_messages(r.err),
            std::vector<std::string>{"cannot write /etc/systemd/system/vesk-player.service (run this command as root, "
                                     "e.g. with sudo): Permission denied (os error 13)"})
      << r.err;
  EXPECT_EQ(box_.calls(), "");
  EXPECT_FALSE(fs::exists(show / "bindings.json"));
  EXPECT_FALSE(fs::exists(show / "bindings.json.part"));
}

TEST_F(ServiceE2e, AccountThatCannotReachWhatTheServiceNeedsIsRefused) {
  // Checked as the account itself, groups included: anything it cannot reach
  // would fail the service at every start.
  box_.add_account("pi");  // user id 1500
  box_.write("etc-up/group", box_.read("etc-up/group") + "show:x:1600:pi\n");
  // Accounts named by digits: "1500" is not the account of user id 1500.
  box_.write("etc-up/passwd", box_.read("etc-up/passwd") + DIGIT_NAMED_ACCOUNTS);
  struct Case {
    const char* what;
    std::function<void(const fs::path& parent, const fs::path& bundle)> edit;
    std::string user;
    std::string error;  // "{parent}", "{bundle}" and "{player}" filled in; empty: accepted
    bool private_player = false;  // the player lies in a folder of root's alone
  };
  const auto mode = [](const fs::path& p, fs::perms perms) { fs::permissions(p, perms); };
  const auto none = [](const fs::path&, const fs::path&) {};
  const std::string denied = ": Permission denied (os error 13)";
  const Case cases[] = {
      {"working_directory_closed", [&](const fs::path& p, const fs::path&) { mode(p, fs::perms::owner_all); }, "pi",
       "user pi cannot enter {parent}" + denied},
      {"bundle_folder_closed", [&](const fs::path&, const fs::path& b) { mode(b, fs::perms::owner_all); }, "pi",
       "user pi cannot read {bundle}/manifest.json" + denied},
      {"frames_unreadable",
       [&](const fs::path&, const fs::path& b) { mode(b / "frames.bin", fs::perms::owner_read | fs::perms::owner_write); },
       "pi", "user pi cannot read {bundle}/frames.bin" + denied},
      {"bindings_unreadable",
       [&](const fs::path&, const fs::path& b) {
         std::ofstream(b / "bindings.json") << "{}";
         mode(b / "bindings.json", fs::perms::owner_read | fs::perms::owner_write);
       },
       "pi", "user pi cannot read {bundle}/bindings.json" + denied},
      {"player_out_of_reach", none, "pi", "user pi cannot run {player}" + denied, true},
      {"numeric_id_of_no_account", none, "4242", "no user account named 4242 on this system"},
      // Digits are a user id, as systemd reads them, also where a name is made of them.
      {"digits_are_a_user_id",
       [&](const fs::path& p, const fs::path&) {
         ASSERT_EQ(::chown(p.c_str(), 1700, 1700), 0);
         mode(p, fs::perms::owner_all);
       },
       "1500", "user 1500 cannot enter {parent}" + denied},
      {"digits_naming_only_a_name", none, "4321", "no user account named 4321 on this system"},
      // Accepted: a group of the account opens the folder; an id stands for its
      // account and stays as given; root reaches everything.
      {"group_opens_the_folder",
       [&](const fs::path& p, const fs::path&) {
         ASSERT_EQ(::chown(p.c_str(), 0, 1600), 0);
         mode(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "pi", ""},
      {"numeric_id", none, "1500", ""},
      {"root", [&](const fs::path& p, const fs::path&) { mode(p, fs::perms::owner_all); }, "root", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = box_.root() / c.what;
    const fs::path bundle = write_show(std::string(c.what) + "/show.dmxshow");
    c.edit(parent, bundle);
    const std::string before = fs::exists(bundle / "bindings.json") ? read_file(bundle / "bindings.json") : "";
    std::string binary = player_;
    if (c.private_player) {
      const fs::path hidden = box_.root() / "private" / c.what;
      place_player(hidden / "vesk-player");
      fs::permissions(hidden.parent_path(), fs::perms::owner_all);
      binary = (hidden / "vesk-player").string();
    }
    box_.write("calls.log", "");
    fs::remove_all(box_.root() / "etc-up/systemd/system");
    box_.mkdir("etc-up/systemd/system");

    auto r = box_.run({binary, "install-service", bundle.string(), "--save", "--user", c.user});
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(unit("vesk-player").find("\nUser=" + c.user + "\nRestart=always\n"), std::string::npos);
      continue;
    }
    std::string error = c.error;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{parent}", parent.string()},
                                     {"{bundle}", bundle.string()},
                                     {"{player}", fs::canonical(binary).string()}}) {
      if (auto at = error.find(key); at != std::string::npos) error.replace(at, key.size(), value);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(error_messages(r.err), std::vector<std::string>{error}) << r.err;
    EXPECT_EQ(box_.calls(), "");
    EXPECT_EQ(unit_dir(), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(bundle / "bindings.json") ? read_file(bundle / "bindings.json") : "", before);
  }
}

TEST_F(ServiceE2e, SavedBindingsStayReadableByTheServiceAccount) {
  // Saved for a service account, bindings.json is checked as the account
  // before it takes its name: left as made where the account reads it, else
  // given the owner, group, mode and ACL of the file it replaces, else of
  // manifest.json. Root's umask (027, 077 on hardened images) makes the
  // difference. Other saves make a new file as before.
  box_.add_account("pi");  // user and group id 1500
  const bool acls = [this] {
    box_.write("acl-probe", "");
    return set_access_acl(box_.root() / "acl-probe", read_for_user(1500));
  }();
  const auto root_only_but_pi_by_acl = [](const fs::path& file) {
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(set_access_acl(file, read_for_user(1500)));
  };
  struct Case {
    const char* what;
    const char* umask;
    std::function<void(const fs::path& bundle)> edit;
    std::string command;
    unsigned mode;  // of the saved bindings.json
    uid_t uid;
    gid_t gid;
    bool acl = false;  // the saved file has an access ACL
    bool needs_acls = false;
  };
  const auto none = [](const fs::path&) {};
  const auto earlier_bindings = [](const fs::path& b) { std::ofstream(b / "bindings.json") << "{}"; };
  const Case cases[] = {
      {"new_file_like_the_manifest", "077", none, "install-service", 0644, 0, 0},
      {"replaced_file_kept_as_it_was", "027",
       [&](const fs::path& b) {
         earlier_bindings(b);
         ASSERT_EQ(::chown((b / "bindings.json").c_str(), 0, 1500), 0);
         ASSERT_EQ(::chmod((b / "bindings.json").c_str(), 0640), 0);
       },
       "install-service", 0640, 0, 1500},
      {"manifest_read_as_its_owner", "077",
       [](const fs::path& b) {
         ASSERT_EQ(::chown((b / "manifest.json").c_str(), 1500, 1500), 0);
         ASSERT_EQ(::chmod((b / "manifest.json").c_str(), 0600), 0);
       },
       "install-service", 0600, 1500, 1500},
      // Read through an ACL entry: the ACL comes along, the mask as group bits.
      {"replaced_file_read_by_acl", "077",
       [&](const fs::path& b) {
         earlier_bindings(b);
         root_only_but_pi_by_acl(b / "bindings.json");
       },
       "install-service", 0640, 0, 0, true, true},
      {"manifest_read_by_acl", "077", [&](const fs::path& b) { root_only_but_pi_by_acl(b / "manifest.json"); },
       "install-service", 0640, 0, 0, true, true},
      // Readable as any save makes it: nothing is carried over.
      {"readable_as_made", "022",
       [&](const fs::path& b) {
         earlier_bindings(b);
         root_only_but_pi_by_acl(b / "bindings.json");
       },
       "install-service", 0644, 0, 0, false, true},
      {"inspect_saves_a_new_file", "077", none, "inspect", 0600, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_acls && !acls) continue;  // a file system without ACLs
    const fs::path bundle = write_show(std::string(c.what) + "/show.dmxshow");
    c.edit(bundle);
    std::vector<std::string> args = {"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\"", player_,
                                     c.command, bundle.string(), "--save", "--target", "s1=10.0.0.9"};
    if (c.command == "install-service") args.insert(args.end(), {"--user", "pi"});
    auto r = box_.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path saved = bundle / "bindings.json";
    struct stat st {};
    ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fmt::format("{:o}", st.st_mode & 07777), fmt::format("{:o}", c.mode));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(!access_acl(saved).empty(), c.acl);
    EXPECT_NE(read_file(saved).find("10.0.0.9"), std::string::npos);
    if (c.command != "install-service") continue;
    auto as_pi = box_.run({"setpriv", "--reuid=1500", "--regid=1500", "--clear-groups", "cat", saved.string()});
    EXPECT_EQ(as_pi.status, 0) << as_pi.err;
    EXPECT_EQ(as_pi.out, read_file(saved));
  }
}

TEST_F(ServiceE2e, ShowWithALoopLimitIsRestartedOnlyWhenItFails) {
  // A show that ends by itself stays ended; a crash still brings it back.
  fs::path show = write_show("show.dmxshow");
  const std::string exec = canonical_player() + " play " + show.string();
  const std::string root = box_.root().string();
  auto r = player({"install-service", show.string(), "--loops", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unit("vesk-player"), unit_head("vesk-player", exec + " --loops 3", root) + "Restart=on-failure\n" +
                                     UNIT_TAIL.substr(UNIT_TAIL.find('\n') + 1));
  // Without a limit the unit is what it always was.
  r = player({"install-service", show.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(unit("vesk-player"), unit_head("vesk-player", exec, root) + UNIT_TAIL);
}

TEST_F(ServiceE2e, FailingSystemctlIsReported) {
  // The first failing call ends the install; the unit is written by then.
  fs::path show = write_show("show.dmxshow");
  struct Case {
    const char* call;
    const char* code;
    std::string message, calls;
  };
  const Case cases[] = {
      {"daemon-reload", "1", "systemctl daemon-reload failed with exit status: 1", "systemctl daemon-reload\n"},
      {"enable", "3", "systemctl enable vesk-player failed with exit status: 3",
       "systemctl daemon-reload\nsystemctl enable vesk-player\n"},
      {"restart", "4", "systemctl restart vesk-player failed with exit status: 4",
       "systemctl daemon-reload\nsystemctl enable vesk-player\nsystemctl restart vesk-player\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    fs::remove_all(box_.root() / "fail");
    box_.write("calls.log", "");
    box_.write(std::string("fail/systemctl.") + c.call, c.code);
    auto r = player({"install-service", show.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_log_message(r.err), c.message);
    EXPECT_EQ(box_.calls(), c.calls);
    EXPECT_TRUE(box_.exists("etc-up/systemd/system/vesk-player.service"));
  }
}

TEST_F(ServiceE2e, ReinstallRestartsTheServiceOnTheNewUnit) {
  // Whatever ran before, the restart finds the options just written, after
  // systemd has reloaded them.
  fs::path show = write_show("show.dmxshow");
  const std::string seen = (box_.root() / "seen").string();
  box_.write("hook/systemctl", "if [ \"$1\" = restart ]; then grep '^ExecStart=' /etc/systemd/system/stage.service | "
                               "grep -o -- '--speed.*' >> " + seen + "; fi\n");
  for (const char* speed : {"1.5", "2"}) {
    auto r = player({"install-service", show.string(), "--name", "stage", "--speed", speed});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_log_message(r.err),
              "service stage installed and started; follow it with: journalctl -u stage -f");
  }
  const std::string install = "systemctl daemon-reload\nsystemctl enable stage\nsystemctl restart stage\n";
  EXPECT_EQ(box_.calls(), install + install);
  EXPECT_EQ(box_.read("seen"), "--speed 1.5\n--speed 2\n");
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
            "systemctl daemon-reload\nsystemctl enable stage\nsystemctl restart stage\n"
            "systemctl disable --now stage\nsystemctl daemon-reload\n");
}

TEST_F(ServiceE2e, ReadonlyPassesTheOperatorAndName) {
  box_.write("etc-up/fstab", FSTAB);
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

TEST_F(ServiceE2e, ReadonlyTakesOnlyAnOperatorAccountThatExists) {
  box_.write("etc-up/fstab", FSTAB);
  box_.mkdir("etc-up/sudoers.d");
  box_.add_account("operator");  // user id 1500
  box_.write("etc-up/passwd", box_.read("etc-up/passwd") + DIGIT_NAMED_ACCOUNTS);
  struct Case {
    std::string user;
    std::string error;  // empty: the rule is written for operator
  };
  const Case cases[] = {
      {"ghost", "no user account named ghost on this system"},
      {"1501", "no user account named 1501 on this system"},
      // Digits are a user id, as for install-service, also where an account
      // is named by them; sudo reads a bare number as a name, so the rule
      // names the account of that id. Last: it changes the host.
      {"4321", "no user account named 4321 on this system"},
      {"1500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    RunOptions options;
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    auto r = player({"install-readonly", "--user", c.user, "--name", "stage"}, options);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(box_.read("etc-up/sudoers.d/020_stage").starts_with("operator ALL=(root) NOPASSWD: "));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_log_message(r.err), c.error) << r.err;
    EXPECT_EQ(r.out, "");  // the setup script never ran
    EXPECT_EQ(box_.calls(), "");
    EXPECT_FALSE(box_.exists("etc-up/fstab.before-readonly"));
    EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/sudoers.d"));
  }
}

TEST_F(ServiceE2e, ReadonlyWithoutOperatorSkipsTheSudoRule) {
  box_.write("etc-up/fstab", FSTAB);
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

TEST_F(ServiceE2e, StoppingTheReadonlySetupStopsTheScript) {
  // A signal to the player alone (timeout, a deployment tool, kill PID) while
  // the script checks the new table: the script stops there, before step 1,
  // and the player says so once it has ended.
  box_.write("etc-up/fstab", FSTAB);
  struct Case {
    const char* name;
    int number;
    int status;  // the script's, by its traps
  };
  const Case cases[] = {{"TERM", SIGTERM, 143}, {"INT", SIGINT, 130}, {"HUP", SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction inherited {};
    ::sigaction(c.number, nullptr, &inherited);
    if (inherited.sa_handler == SIG_IGN) continue;  // ignored from the start, for the player and the script alike
    // The player is the nearest "vesk-player" above the stand-in. The hook
    // returns once the player has taken the signal, so that a player that
    // does not pass it on has died by then.
    box_.write("hook/findmnt", fmt::format(
        "player=$PPID\n"
        "while [ \"$player\" -gt 1 ] && [ \"$(cat /proc/$player/comm)\" != vesk-player ]; do\n"
        "  player=$(cut -d' ' -f4 /proc/$player/stat)\n"
        "done\n"
        "kill -{} \"$player\"\n"
        "i=0\n"
        "while [ $i -lt 200 ] && grep -Eq '^(SigPnd|ShdPnd):.*[1-9a-f]' /proc/$player/status 2>/dev/null; do\n"
        "  sleep 0.05; i=$((i + 1))\n"
        "done\n"
        "sleep 0.2\n", c.name));
    box_.write("calls.log", "");
    RunOptions options;
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    auto r = player({"install-readonly"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(last_log_message(r.err),
              fmt::format("read-only setup failed with exit status: {} (run as root: sudo vesk-player install-readonly)",
                          c.status));
    EXPECT_TRUE(box_.calls().starts_with("findmnt --verify")) << box_.calls();
    EXPECT_EQ(box_.calls().find("systemctl"), std::string::npos) << box_.calls();
    EXPECT_EQ(box_.read("etc-up/fstab"), FSTAB);
    std::vector<std::string> etc;
    for (const auto& e : fs::directory_iterator(box_.root() / "etc-up")) etc.push_back(e.path().filename());
    std::ranges::sort(etc);
    EXPECT_EQ(etc, (std::vector<std::string>{"fstab", "systemd"}));  // no backup, no table left behind
    EXPECT_TRUE(fs::is_empty(box_.root() / "sbin-up"));
  }
}

TEST_F(ServiceE2e, ReadonlyNotRootFails) {
  auto r = box_.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", player_, "install-readonly"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run as root (sudo)\n"), std::string::npos) << r.err;
  EXPECT_EQ(last_log_message(r.err),
            "read-only setup failed with exit status: 1 (run as root: sudo vesk-player install-readonly)");
  EXPECT_EQ(box_.calls(), "");
  EXPECT_TRUE(fs::is_empty(box_.root() / "etc-up/systemd/system"));
}

}  // namespace
}  // namespace vesk
