// The unit file text, the quoting of its words, the option words written for
// the service and the systemctl call.
#include "service.hpp"

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
      {"a\nb", "\"a\nb\""},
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
      {"$HOME", "$HOME"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_unit_arg(c.word), c.quoted) << "word: " << c.word;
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
    EXPECT_EQ(option_words(ShowArgs{}, p),
              (Words{"--start-time", c.text, "--speed", c.text, "--status-interval", c.text}))
        << c.text;
  }
  // The master level is written from its 32-bit value, not its 64-bit expansion.
  PlaybackArgs p;
  p.master = 0.1f;
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master", "0.1"}));
  p.master = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master", "NaN"}));
  p.master = -0.0f;
  EXPECT_EQ(option_words(ShowArgs{}, p), (Words{"--master", "-0"}));
}

TEST(UnitText, MatchesTheTemplateWithAndWithoutUser) {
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

  // Name and user go in unquoted; braces in them are not format fields.
  std::string odd = unit_text("st {} age", exec, "\"/my dir\"", "a b{}");
  EXPECT_NE(odd.find("Description=Vesk standalone show player (st {} age)\n"), std::string::npos);
  EXPECT_NE(odd.find("WorkingDirectory=\"/my dir\"\nUser=a b{}\nRestart=always\n"), std::string::npos);
  EXPECT_EQ(unit_path("stage"), "/etc/systemd/system/stage.service");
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

TEST(PlayerUser, GivenEvenEmptyElseSudoUserElseEmpty) {
  EXPECT_EQ(player_user_value(std::string("pi"), "admin"), "pi");
  EXPECT_EQ(player_user_value(std::string(""), "admin"), "");  // the script falls back itself
  EXPECT_EQ(player_user_value(std::nullopt, "admin"), "admin");
  EXPECT_EQ(player_user_value(std::nullopt, nullptr), "");
  EXPECT_EQ(player_user_value(std::nullopt, "ad\xffmin"), "");  // not UTF-8
}

}  // namespace
}  // namespace vesk
