// The unit file text, the quoting of its words, the option words written for
// the service and the systemctl call.
#include "service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acl.hpp"
#include "process.hpp"
#include "readonly.hpp"

namespace vesk {
namespace {

using Words = std::vector<std::string>;

struct QuoteCase {
  std::string word;
  std::string quoted;
};

TEST(QuoteUnitArg, EscapesPercentAndQuotesOnlyWhenNeeded) {
  const QuoteCase cases[] = {
      {"a=10.0.0.5", "a=10.0.0.5"},
      {"/home/pi/show.dmxshow", "/home/pi/show.dmxshow"},
      {"50%", "50%%"},
      {"%%", "%%%%"},
      {"", "\"\""},
      {"/opt/show 1.dmxshow", "\"/opt/show 1.dmxshow\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\\nb\""},        // a raw line break would end the ExecStart line
      {"a\r\n", "\"a\\r\\n\""},
      {"a\\n", "\"a\\\\n\""},      // a typed backslash-n stays two characters
      {"C:\\shows", "\"C:\\\\shows\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
      {"100% \\", "\"100%% \\\\\""},
      {"a\u00a0b", "\"a\u00a0b\""},   // no-break space is white space
      {"a\u3000b", "\"a\u3000b\""},   // ideographic space too
      {"a\u2028b", "\"a\u2028b\""},
      {"a\u200bb", "a\u200bb"},       // zero-width space is not
      {"caf\u00e9", "caf\u00e9"},
      {"$HOME", "$$HOME"},         // systemd would put the variable's value in
      {"${X} y", "\"$${X} y\""},
      {"$$", "$$$$"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_unit_arg(c.word), c.quoted) << "word: " << c.word;
}

TEST(UnitPathValue, DoublesPercentAndNeverQuotes) {
  // systemd takes WorkingDirectory= verbatim (specifiers aside) and refuses a quoted path.
  const QuoteCase cases[] = {
      {"/home/pi", "/home/pi"},
      {"/opt/my shows", "/opt/my shows"},
      {"/opt/100% shows", "/opt/100%% shows"},
      {"/opt/it's; \"x\" \\ $HOME", "/opt/it's; \"x\" \\ $HOME"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_path_value(c.word), c.quoted) << "path: " << c.word;
}

TEST(UnitPathValue, PathsThatCannotStandOnTheLineAreNamed) {
  const std::string line_break = "it holds a line break or ends in a backslash";
  const std::string blank = "it begins or ends with a blank or tab";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/pi", std::nullopt},
      {"/opt/my shows", std::nullopt},
      {"/opt/a\tb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/", std::nullopt},
      {"/a\nUser=root", line_break},
      {"/a\rb", line_break},
      {"/a\\", line_break},
      {"/a \n", line_break},
      // systemd trims these, and the service would start in another directory.
      {"/opt/shows ", blank},
      {"/opt/shows\t", blank},
      {" /opt/shows", blank},
      {"\t/opt", blank},
  };
  for (const auto& [path, fault] : cases) {
    const auto got = unit_line_fault(path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, fault) << "path: " << path;
  }
}

TEST(BundlePath, MadeAbsoluteByTextAlone) {
  struct Case {
    std::string path, cwd, absolute;
  };
  const Case cases[] = {
      {"show.dmxshow", "/home/pi", "/home/pi/show.dmxshow"},
      {"./show.dmxshow", "/home/pi", "/home/pi/show.dmxshow"},
      {"a//b/./c", "/x", "/x/a/b/c"},
      {"../shows/a.dmxshow", "/home/pi", "/home/pi/../shows/a.dmxshow"},
      {"a.dmxshow/", "/x", "/x/a.dmxshow/"},
      {".", "/x", "/x"},
      {"./", "/x", "/x/"},
      {"a", "/", "/a"},
      {"/opt//shows/./a", "/ignored", "/opt/shows/a"},
      {"//srv/a", "/ignored", "//srv/a"},
      {"///srv//a", "/ignored", "/srv/a"},
      {"/", "/ignored", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_absolute(c.path, c.cwd), c.absolute) << c.path << " in " << c.cwd;
}

TEST(WorkingDirectory, IsTheParentOrRoot) {
  struct Case {
    std::string path, parent;
  };
  const Case cases[] = {
      {"/home/pi/shows/a.dmxshow", "/home/pi/shows"},
      {"/home/pi/shows/a.dmxshow/", "/home/pi/shows"},
      {"/home/pi/../a.dmxshow", "/home/pi/.."},
      {"/a.dmxshow", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_dir_text(c.path), c.parent) << c.path;
  EXPECT_EQ(root_dir_text(), "/");
}

TEST(ExecStart, RepeatsTheShowAndItsNonDefaultOptions) {
  ShowArgs show;
  show.show = "show.dmxshow";
  show.targets = {"stage=10.0.0.5"};
  PlaybackArgs playback;
  playback.speed = 1.5;
  EXPECT_EQ(build_exec_start("/home/pi/show.dmxshow", "/usr/local/bin/vesk-player", show, playback),
            "/usr/local/bin/vesk-player play /home/pi/show.dmxshow --target stage=10.0.0.5 --speed 1.5");

  // Paths and values are quoted word by word; invalid bytes of a path become U+FFFD.
  show.targets = {"stage=", "b=50%"};
  show.bind = "";
  EXPECT_EQ(build_exec_start("/opt/my shows/a\xff.dmxshow", "/opt/vesk player", show, PlaybackArgs{}),
            "\"/opt/vesk player\" play \"/opt/my shows/a\uFFFD.dmxshow\" --bind \"\" --target stage= "
            "--target b=50%%");
}

TEST(OptionWords, FollowTheFixedOrderAndLeaveDefaultsOut) {
  ShowArgs show;
  show.show = "ignored";
  show.save = true;  // done by the install itself, never repeated
  show.unmutes = {"u"};
  show.mutes = {"m1", "m2"};
  show.priorities = {"s=100"};
  show.protocols = {"s=sacn"};
  show.targets = {"a=1.2.3.4", "b=5.6.7.8"};
  show.bind = "eth0";
  show.no_verify = true;
  show.stream = true;
  PlaybackArgs p;
  p.loops = 18446744073709551615ULL;
  p.start_frame = 4294967295U;
  p.start_time = 2.5;
  p.speed = 0.25;
  p.master = 0.8f;
  p.window = "18:00-02:00";
  p.status_interval = 0;
  EXPECT_EQ(option_words(show, p),
            (Words{"--bind", "eth0", "--target", "a=1.2.3.4", "--target", "b=5.6.7.8", "--protocol", "s=sacn",
                   "--priority", "s=100", "--mute", "m1", "--mute", "m2", "--unmute", "u", "--no-verify",
                   "--stream", "--loops", "18446744073709551615", "--start-frame", "4294967295", "--start-time",
                   "2.5", "--speed", "0.25", "--master", "0.8", "--window", "18:00-02:00", "--status-interval",
                   "0"}));

  // Explicit defaults write nothing, like absent options.
  PlaybackArgs defaults;
  defaults.speed = 1.0;
  defaults.master = 1.0f;
  defaults.status_interval = 300.0;
  EXPECT_EQ(option_words(ShowArgs{}, defaults), Words{});
}

TEST(OptionWords, NumberTextIsShortestWithoutExponent) {
  struct Case {
    double speed;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1.5, "1.5"}, {60.0, "60"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {-0.0, "-0"}, {nan, "NaN"}, {inf, "inf"},     {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    PlaybackArgs p;
    p.speed = c.speed;
    p.start_time = c.speed;
    p.status_interval = c.speed;
    const Words expected = c.text.starts_with('-')
                               ? Words{"--start-time=" + c.text, "--speed=" + c.text, "--status-interval=" + c.text}
                               : Words{"--start-time", c.text, "--speed", c.text, "--status-interval", c.text};
    EXPECT_EQ(option_words(ShowArgs{}, p), expected) << c.text;
  }
  // The master level is written from its 32-bit value, not its 64-bit expansion.
  PlaybackArgs p;
  p.master = 0.1f;
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master", "0.1"}));
  p.master = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master", "NaN"}));
  p.master = -0.0f;
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master=-0"}));
}

TEST(OptionWords, ValueBeginningWithADashIsAttached) {
  // The service's player refuses "--status-interval -5" as two words.
  ShowArgs show;
  show.bind = "-";
  show.targets = {"-x=10.0.0.1", "y=-"};
  show.mutes = {"-m"};
  PlaybackArgs p;
  p.start_time = -0.0;  // accepted by the settings, like a negative interval
  p.status_interval = -5;
  EXPECT_EQ(option_words(show, p), (Words{"--bind=-", "--target=-x=10.0.0.1", "--target", "y=-", "--mute=-m",
                                          "--start-time=-0", "--status-interval=-5"}));
  PlaybackArgs negative;
  negative.status_interval = -1.5;
  EXPECT_EQ(build_exec_start("/s", "/p", ShowArgs{}, negative), "/p play /s --status-interval=-1.5");
}

TEST(UnitText, MatchesTheTemplateWithAndWithoutUserAndLoopLimit) {
  const std::string head =
      "[Unit]\n"
      "Description=Vesk standalone show player (vesk-player)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=/usr/bin/vesk-player play /home/pi/show.dmxshow\n"
      "WorkingDirectory=/home/pi\n";
  const std::string tail =
      "Restart=always\n"
      "RestartSec=2\n"
      "KillSignal=SIGINT\n"
      "TimeoutStopSec=5\n"
      "Nice=-10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  const std::string exec = "/usr/bin/vesk-player play /home/pi/show.dmxshow";
  EXPECT_EQ(unit_text("vesk-player", exec, "/home/pi", std::nullopt), head + tail);
  EXPECT_EQ(unit_text("vesk-player", exec, "/home/pi", "pi"), head + "User=pi\n" + tail);
  EXPECT_EQ(unit_text("vesk-player", exec, "/home/pi", ""), head + "User=\n" + tail);
  // A show with a loop limit comes back only after a failure, not after it finished.
  EXPECT_EQ(unit_text("vesk-player", exec, "/home/pi", "pi", true),
            head + "User=pi\nRestart=on-failure\n" + tail.substr(tail.find('\n') + 1));

  // Name and user go in unquoted; braces in them are not format fields.
  std::string odd = unit_text("st {} age", exec, "\"/my dir\"", "a b{}");
  EXPECT_NE(odd.find("Description=Vesk standalone show player (st {} age)\n"), std::string::npos);
  EXPECT_NE(odd.find("WorkingDirectory=\"/my dir\"\nUser=a b{}\nRestart=always\n"), std::string::npos);
  EXPECT_EQ(unit_path("stage"), "/etc/systemd/system/stage.service");
}

/// A scratch directory under /tmp, removed with everything in it.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/vesk-unit-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

TEST(UnitText, SystemdAcceptsTheUnitForAwkwardPaths) {
  // The unit is checked by systemd's own parser. It reads the file, makes and
  // removes scratch directories in /tmp, and would create /run/systemd when
  // missing, so it runs only where that directory is already there.
  if (testing::run_process({"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  if (!std::filesystem::is_directory("/run/systemd")) GTEST_SKIP() << "no /run/systemd here";
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string shows = scratch.path + "/my 100% shows; it's \\ $HOME";
  const std::string player = scratch.path + "/vesk player";
  std::filesystem::create_directories(shows);
  std::filesystem::copy_file("/bin/true", player);

  ShowArgs show;
  show.show = shows + "/a.dmxshow";
  show.bind = "";
  show.targets = {"stage area=10.0.0.5", "b=\"x\"", "c=$HOME"};
  show.mutes = {"line\nbreak"};
  PlaybackArgs playback;
  playback.window = "18:00-02:00";
  const std::string unit = unit_text("stage", build_exec_start(show.show, player, show, playback),
                                     unit_path_value(shows), std::nullopt);
  const std::string file = scratch.path + "/stage.service";
  std::ofstream(file) << unit;

  const auto r = testing::run_process({"systemd-analyze", "verify", "--man=no", file});
  EXPECT_EQ(r.status, 0) << unit << r.out << r.err;
  EXPECT_EQ(r.err.find("stage.service:"), std::string::npos) << unit << r.err;  // no complaint about a line
}

TEST(ExitStatusText, ReadsLikeThePlatformWordsIt) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(255 << 8), "exit status: 255");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(exit_status_text(SIGIO), "signal: 29 (SIGIO)");
  EXPECT_EQ(exit_status_text(SIGRTMIN + 2), fmt::format("signal: {}", SIGRTMIN + 2));
}

/// A directory on PATH that holds only a stand-in systemctl, restored on exit.
class SystemctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-systemctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Nothing but the stand-in is reachable: the real systemctl never runs.
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void write_stand_in(const std::string& body) {
    std::string file = dir_ + "/systemctl";
    std::ofstream(file) << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/calls\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  /// A stand-in bash that records its arguments, the two variables and its whole
  /// standard input, then runs `body`.
  void write_bash(const std::string& body) {
    std::string file = dir_ + "/bash";
    std::ofstream(file) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$*\" > " << dir_ << "/args\n"
                        << "printf '%s|%s\\n' \"${PLAYER_USER-unset}\" \"${SERVICE_NAME-unset}\" > " << dir_ << "/env\n"
                        << "/bin/cat > " << dir_ << "/stdin\n"
                        << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::string file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string calls() const {
    std::ifstream in(dir_ + "/calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(SystemctlStandIn, SuccessPassesTheArguments) {
  write_stand_in("exit 0");
  EXPECT_TRUE(run_systemctl({"enable", "--now", "my show"}).has_value());
  EXPECT_EQ(calls(), "enable --now my show\n");
}

TEST_F(SystemctlStandIn, FailureNamesTheCallAndItsStatus) {
  write_stand_in("exit 1");
  auto r = run_systemctl({"daemon-reload"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "systemctl daemon-reload failed with exit status: 1");

  write_stand_in("kill -9 $$");
  r = run_systemctl({"enable", "--now", "stage"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "systemctl enable --now stage failed with signal: 9 (SIGKILL)");
}

TEST_F(SystemctlStandIn, MissingProgramCannotRun) {
  auto r = run_systemctl({"daemon-reload"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot run systemctl");
  EXPECT_EQ(r.error().full(), "cannot run systemctl: No such file or directory (os error 2)");
}

/// Sets or unsets one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(SystemctlStandIn, ReadonlyFeedsTheWholeScriptToBashWithItsVariables) {
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<std::string> sudo_user, inherited_player_user;
    std::string body;
    std::string env;    // PLAYER_USER|SERVICE_NAME as the script sees them
    std::string error;  // empty: success
  };
  const std::string hint = " (run as root: sudo vesk-player install-readonly)";
  const Case cases[] = {
      // An account every system has: a name of no account is refused before bash runs.
      {"given", "root", "admin", std::nullopt, "exit 0", "root|stage\n", ""},
      {"given_by_id", "0", "admin", std::nullopt, "exit 0", "root|stage\n", ""},
      {"given_empty", "", "admin", std::nullopt, "exit 0", "|stage\n", ""},
      {"sudo_caller", std::nullopt, "admin", std::nullopt, "exit 0", "admin|stage\n", ""},
      // Our own PLAYER_USER is not what the script gets: the computed value replaces it.
      {"nobody", std::nullopt, std::nullopt, "stale", "exit 0", "|stage\n", ""},
      {"failed", "root", std::nullopt, std::nullopt, "exit 3", "root|stage\n",
       "read-only setup failed with exit status: 3" + hint},
      {"killed", "root", std::nullopt, std::nullopt, "kill -9 $$", "root|stage\n",
       "read-only setup failed with signal: 9 (SIGKILL)" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv sudo("SUDO_USER", c.sudo_user);
    ScopedEnv inherited("PLAYER_USER", c.inherited_player_user);
    write_bash(c.body);
    const Status r = install_readonly(c.user, "stage");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().full();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), c.error);
    }
    EXPECT_EQ(file("args"), "-s\n");
    EXPECT_EQ(file("env"), c.env);
    EXPECT_EQ(file("stdin"), READONLY_SCRIPT);  // whole, and then closed: cat ended
  }
}

TEST_F(SystemctlStandIn, ReadonlyWithoutBash) {
  const Status r = install_readonly(std::nullopt, "vesk-player");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "cannot run bash: No such file or directory (os error 2)");
}

TEST(KeepReadable, TheAccountGetsTheReferencesAccessOnlyWhenItNeedsIt) {
  // What the account finds, attempt by attempt, stands in for a child that
  // takes the account: here only the policy and the file's access are tested.
  using vesk::testing::ACL_GROUP_OWNER;
  using vesk::testing::ACL_MASK;
  using vesk::testing::ACL_OTHERS;
  using vesk::testing::ACL_OWNER;
  using vesk::testing::ACL_USER;
  using vesk::testing::acl_value;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::filesystem::path dir = scratch.path;
  const std::string reference = dir / "manifest.json";
  std::ofstream(reference) << "{}";
  ASSERT_EQ(::chmod(reference.c_str(), 0750), 0);  // no execute bit is carried over
  // Root can give the file away; anyone else keeps their own.
  const std::pair<uid_t, gid_t> owner = ::geteuid() == 0 ? std::pair<uid_t, gid_t>{4321, 8765}
                                                         : std::pair<uid_t, gid_t>{::getuid(), ::getgid()};
  ASSERT_EQ(::chown(reference.c_str(), owner.first, owner.second), 0);
  // Read and execute for one user and the mask: the copy keeps only the read.
  const bool acls = vesk::testing::set_access_acl(
      reference, acl_value({{ACL_OWNER, 7}, {ACL_USER, 5, 1500}, {ACL_GROUP_OWNER, 0}, {ACL_MASK, 5}, {ACL_OTHERS, 0}}));
  const std::string copied_acl =
      acl_value({{ACL_OWNER, 6}, {ACL_USER, 4, 1500}, {ACL_GROUP_OWNER, 0}, {ACL_MASK, 4}, {ACL_OTHERS, 0}});
  const AppError cannot_check("cannot check what user pi can reach", AppError::os(EPERM));
  struct Case {
    const char* what;
    std::vector<Result<int>> found;  // what each attempt finds, in turn
    std::string error;               // empty: kept
    bool took_access;
  };
  const Case cases[] = {
      {"readable_as_made", {0}, "", false},
      {"readable_once_like_the_reference", {EACCES, 0}, "", true},
      {"still_unreadable", {EACCES, EACCES}, "user pi cannot read it: Permission denied (os error 13)", true},
      {"cannot_check", {std::unexpected(cannot_check)}, cannot_check.full(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string part = dir / "bindings.json.part";
    std::filesystem::remove(part);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::size_t attempts = 0;
    const Status r = keep_readable(fd, part, reference, "pi", [&](const std::string& path) {
      EXPECT_EQ(path, part);
      return attempts < c.found.size() ? c.found[attempts++] : Result<int>(0);
    });
    ::close(fd);
    EXPECT_EQ(attempts, c.found.size());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().full();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), c.error);
    }
    struct stat st {};
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    if (!c.took_access) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(vesk::testing::access_acl(part), "");
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // with the ACL, its mask as the group's bits
    EXPECT_EQ(st.st_uid, owner.first);
    EXPECT_EQ(st.st_gid, owner.second);
    if (acls) {
      EXPECT_EQ(vesk::testing::access_acl(part), copied_acl);
    }
  }
}

TEST(PlayerUser, GivenEvenEmptyElseSudoUserElseEmpty) {
  EXPECT_EQ(player_user_value(std::string("pi"), "admin"), "pi");
  EXPECT_EQ(player_user_value(std::string(""), "admin"), "");  // the script falls back itself
  EXPECT_EQ(player_user_value(std::nullopt, "admin"), "admin");
  EXPECT_EQ(player_user_value(std::nullopt, nullptr), "");
  // A sudo caller whose name could not stand in a sudo rule counts as none.
  for (const char* unsafe : {"ad\xffmin", "op,erator", "a b", "-admin", "admin\nALL ALL=(ALL) NOPASSWD: ALL", "",
                             "caf\xc3\xa9", "a:b", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_EQ(player_user_value(std::nullopt, unsafe), "") << unsafe;
  }
  EXPECT_EQ(player_user_value(std::nullopt, "pi.admin_2"), "pi.admin_2");
}

}  // namespace
}  // namespace vesk
