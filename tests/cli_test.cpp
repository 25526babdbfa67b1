// The command line: what each command line parses to, what it is refused
// with, help and version, and the value readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"

namespace vesk {
namespace {

// Prepends a program name in the argv[0] position, so each case lists only the arguments that
// follow it.
CliParse parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vesk-player");
  return parse_cli(args);
}

// Quotes each argument and joins them with spaces for SCOPED_TRACE, so an empty argument or one
// holding spaces is still visible in a failure message.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
  return out;
}

// A ShowArgs with only the bundle path set and every other field at its default, the baseline the
// expected values start from.
ShowArgs show(std::string path) {
  ShowArgs a;
  a.show = std::move(path);
  return a;
}

// ---------------------------------------------------------------------------
// Accepted command lines

struct Accepted {
  std::vector<std::string> args;
  // The whole expected parse: the log level and the command variant with all its fields, compared
  // with == by the test.
  Cli expected;
};

// add pairs each argument list with the Cli it must give; each braced block starts from show("s")
// and sets only what its line changes, so every other field is checked at its default.
std::vector<Accepted> accepted_cases() {
  std::vector<Accepted> cases;
  auto add = [&](std::vector<std::string> args, LogLevel level, CliCommand command) {
    cases.push_back({std::move(args), Cli{level, std::move(command)}});
  };

  // With no --log-level the level is Info, and empty braces stand for the default PlaybackArgs.
  add({"play", "s"}, LogLevel::Info, cmd::Play{show("s"), {}});
  add({"--log-level", "debug", "play", "s"}, LogLevel::Debug, cmd::Play{show("s"), {}});
  // --log-level is accepted before or after the subcommand, with a separate value or after '='.
  add({"play", "s", "--log-level", "debug"}, LogLevel::Debug, cmd::Play{show("s"), {}});
  add({"--log-level=trace", "interfaces"}, LogLevel::Trace, cmd::Interfaces{});
  add({"interfaces", "--log-level", "error"}, LogLevel::Error, cmd::Interfaces{});
  // Given on both sides of the subcommand name, the one after it counts.
  add({"--log-level", "warn", "play", "s", "--log-level", "error"}, LogLevel::Error, cmd::Play{show("s"), {}});

  {
    ShowArgs a = show("s");
    a.targets = {"a=1.2.3.4", "b="};
    // --target may repeat and keeps each value in order without checking its form here, so "b="
    // with an empty address passes.
    add({"play", "s", "--target", "a=1.2.3.4", "--target", "b="}, LogLevel::Info, cmd::Play{a, {}});
  }
  {
    ShowArgs a = show("s");
    // "--bind=" gives a present but empty value, which differs from giving no --bind at all; the
    // defaults test shows bind then has no value.
    a.bind = "";
    add({"play", "s", "--bind="}, LogLevel::Info, cmd::Play{a, {}});
  }
  {
    ShowArgs a = show("s");
    a.bind = " eth0 ";  // kept as typed; trimming happens where it is used
    add({"play", "--bind", " eth0 ", "s"}, LogLevel::Info, cmd::Play{a, {}});
  }
  {
    ShowArgs a = show("bundle dir");
    a.targets = {"x=10.0.0.1"};
    a.protocols = {"x=sacn", "y=artnet"};
    a.priorities = {"x=150"};
    a.mutes = {"m1", "m2"};
    a.unmutes = {"u"};
    // Repeatable options may interleave with the positional path and with each other, and each
    // list keeps its own order.
    a.save = a.no_verify = a.stream = true;
    add({"tui", "--mute", "m1", "--protocol=x=sacn", "--target", "x=10.0.0.1", "bundle dir", "--unmute", "u",
         "--priority", "x=150", "--save", "--mute", "m2", "--no-verify", "--protocol", "y=artnet", "--stream"},
        LogLevel::Info, cmd::Tui{a, {}, false});
  }
  {
    PlaybackArgs p;
    p.loops = 3;
    p.start_frame = 120;
    p.speed = 0.5;
    p.master = 0.25f;
    p.window = "18:00-02:00";
    p.status_interval = 0;
    // ".5" reads as 0.5, --status-interval 0 is kept, and --autostart sets the third Tui field.
    add({"tui", "s", "--autostart", "--loops", "3", "--start-frame", "120", "--speed", ".5", "--master", "0.25",
         "--window", "18:00-02:00", "--status-interval", "0"},
        LogLevel::Info, cmd::Tui{show("s"), p, true});
  }
  {
    // Ranges are checked later, by the playback settings.
    PlaybackArgs p;
    p.loops = 0;
    p.speed = 0;
    p.master = 2;
    p.start_time = -1;
    p.status_interval = -5;
    add({"play", "s", "--loops", "0", "--speed", "0", "--master", "2", "--start-time=-1", "--status-interval=-5"},
        LogLevel::Info, cmd::Play{show("s"), p});
  }
  {
    PlaybackArgs p;
    // The largest uint64 is read with a leading plus; floats accept exponents, so --speed=-2.5e1
    // is -25.
    p.loops = 18446744073709551615u;
    p.start_time = 2e-3;
    p.speed = -25;
    // Without --name and --user, an install gets the name vesk-player and no user at all.
    add({"install-service", "s", "--loops", "+18446744073709551615", "--start-time", "2e-3", "--speed=-2.5e1"},
        LogLevel::Info, cmd::InstallService{show("s"), p, "vesk-player", std::nullopt});
  }
  add({"install-service", "s", "--name", "show1", "--user", "pi"}, LogLevel::Info,
      cmd::InstallService{show("s"), {}, "show1", "pi"});
  // An empty user still writes "User=" and lets the script fall back to the sudo caller.
  add({"install-service", "s", "--user="}, LogLevel::Info, cmd::InstallService{show("s"), {}, "vesk-player", ""});
  // install-readonly takes no bundle path; its fields are the user and then the service name.
  add({"install-readonly"}, LogLevel::Info, cmd::InstallReadonly{std::nullopt, "vesk-player"});
  add({"install-readonly", "--user", "pi", "--name", "x"}, LogLevel::Info, cmd::InstallReadonly{"pi", "x"});
  add({"install-readonly", "--user="}, LogLevel::Info, cmd::InstallReadonly{"", "vesk-player"});
  add({"uninstall-service"}, LogLevel::Info, cmd::UninstallService{"vesk-player"});
  // Mixed case, digits, '_' and '-' may all appear in a service name.
  add({"uninstall-service", "--name", "Stage_2-b"}, LogLevel::Info, cmd::UninstallService{"Stage_2-b"});
  add({"inspect", "s"}, LogLevel::Info, cmd::Inspect{show("s"), false, std::nullopt});
  // 4294967295 is the top of --frame's range; --json takes no value.
  add({"inspect", "s", "--json", "--frame", "4294967295"}, LogLevel::Info,
      cmd::Inspect{show("s"), true, 4294967295u});
  // Leading zeros read as decimal, so "007" is frame 7.
  add({"inspect", "s", "--frame", "007"}, LogLevel::Info, cmd::Inspect{show("s"), false, 7u});
  // A subcommand's word after the subcommand is a bundle path, not a second subcommand.
  add({"play", "tui"}, LogLevel::Info, cmd::Play{show("tui"), {}});
  // After "--" a word that starts with '-' is taken as the path, not as an option.
  add({"play", "--", "-odd"}, LogLevel::Info, cmd::Play{show("-odd"), {}});
  // A path may hold any bytes.
  add({"play", "caf\xe9"}, LogLevel::Info, cmd::Play{show("caf\xe9"), {}});
  {
    // The path is not checked for UTF-8 but option values such as --bind are; this value is valid
    // UTF-8, and the refusal table holds an invalid one.
    ShowArgs a = show("s");
    a.bind = "caf\xc3\xa9";
    add({"play", "s", "--bind", "caf\xc3\xa9"}, LogLevel::Info, cmd::Play{a, {}});
  }
  return cases;
}

// A refusal is reported with its status and text instead of failing the variant access, so one bad
// case does not hide the others; the index check shows a wrong command kind apart from a field
// mismatch.
TEST(CliParse, AcceptedCommandLinesGiveTheirFields) {
  for (const Accepted& c : accepted_cases()) {
    SCOPED_TRACE(joined(c.args));
    CliParse result = parse(c.args);
    if (auto* exit = std::get_if<CliExit>(&result)) {
      ADD_FAILURE() << "refused with status " << exit->status << ":\n" << exit->text;
      continue;
    }
    const Cli& cli = std::get<Cli>(result);
    EXPECT_EQ(cli.log_level, c.expected.log_level);
    EXPECT_EQ(cli.command.index(), c.expected.command.index());
    EXPECT_TRUE(cli.command == c.expected.command);
  }
}

// With nothing given: speed 1, master 1, a 300-second status interval, no loops, start, window or
// bind.
TEST(CliParse, DefaultsAreTheTypedValues) {
  const Cli cli = std::get<Cli>(parse({"play", "s"}));
  const auto& p = std::get<cmd::Play>(cli.command).playback_args;
  EXPECT_EQ(p.speed, 1.0);
  EXPECT_EQ(p.master, 1.0f);
  EXPECT_EQ(p.status_interval, 300.0);
  EXPECT_FALSE(p.loops || p.start_frame || p.start_time || p.window);
  EXPECT_FALSE(std::get<cmd::Play>(cli.command).show_args.bind.has_value());
}

// The float readers accept NaN and infinity in any case, so these values reach the settings
// unchanged and nothing on the command line refuses them.
TEST(CliParse, NanAndInfinityPassTheCommandLine) {
  const Cli cli = std::get<Cli>(parse({"play", "s", "--speed", "nan", "--master=-INF", "--status-interval", "NaN"}));
  const auto& p = std::get<cmd::Play>(cli.command).playback_args;
  EXPECT_TRUE(std::isnan(p.speed));
  EXPECT_EQ(p.master, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(p.status_interval));
}

// ---------------------------------------------------------------------------
// Usage errors

struct Refused {
  std::vector<std::string> args;
  std::vector<std::string> needles;  // each must appear in the message
};

// Each refused line carries fragments its message must hold. An empty SHOW counts as a missing
// value, and --log-level matches exactly, suggesting only a close name. --frame reads a signed
// value first, so -1 gets the range message, while --loops refuses the sign as a digit. Repeats,
// flag values, unknown names, extra positionals, non-UTF-8 values (shown with a replacement
// character) and names breaking the service or user rules are all refused.
const std::vector<Refused> REFUSED = {
    {{"play"}, {"the following required arguments were not provided:\n  <SHOW>",
                "Usage: vesk-player play [OPTIONS] <SHOW>"}},
    {{"install-service", "--name", "x"}, {"<SHOW>"}},
    {{"play", ""}, {"a value is required for '<SHOW>' but none was supplied"}},
    {{"--log-level", "Debug", "interfaces"},
     {"invalid value 'Debug' for '--log-level <LOG_LEVEL>'", "[possible values: error, warn, info, debug, trace]",
      "a similar value exists: 'debug'"}},
    {{"play", "s", "--log-level", "verbose"}, {"[possible values: error, warn, info, debug, trace]"}},
    {{"--log-level", "\xff", "play", "s"}, {"[possible values: error, warn, info, debug, trace]"}},
    {{"--log-level", "debug"},
     {"requires a subcommand",
      "tui, play, inspect, interfaces, install-service, install-readonly, uninstall-service"}},
    {{"play", "x", "--frame", "1"}, {"unexpected argument '--frame' found"}},
    {{"inspect", "s", "--frame", "4294967296"},
     {"error: invalid value '4294967296' for '--frame <FRAME>': 4294967296 is not in 0..=4294967295",
      "Usage: vesk-player inspect [OPTIONS] <SHOW>"}},
    {{"inspect", "s", "--frame=-1"}, {"invalid value '-1' for '--frame <FRAME>': -1 is not in 0..=4294967295"}},
    {{"inspect", "s", "--frame", "1.5"}, {"invalid digit found in string"}},
    {{"play", "s", "--start-frame", "99999999999999999999"}, {"number too large to fit in target type"}},
    {{"play", "s", "--start-frame=-99999999999999999999"}, {"number too small to fit in target type"}},
    {{"play", "s", "--loops=-1"}, {"invalid value '-1' for '--loops <N>': invalid digit found in string"}},
    {{"play", "s", "--loops="}, {"cannot parse integer from empty string"}},
    {{"play", "s", "--speed", "fast"}, {"invalid value 'fast' for '--speed <FACTOR>': invalid float literal"}},
    {{"play", "s", "--master="}, {"'--master <LEVEL>': cannot parse float from empty string"}},
    {{"tui", "s", "--start-time", "1,5"}, {"invalid float literal"}},
    // A separate value that begins with "-" is not taken.
    {{"inspect", "s", "--frame", "-1"}, {"a value is required for '--frame <FRAME>' but none was supplied"}},
    {{"play", "s", "--target", "--save"}, {"a value is required for '--target <SURFACE=IP>'"}},
    {{"play", "s", "--bind"}, {"a value is required for '--bind <IP|IFACE>'"}},
    {{"play", "s", "--start-frame", "1", "--start-time", "2"},
     {"the argument '--start-frame <FRAME>' cannot be used with '--start-time <SECONDS>'"}},
    {{"play", "s", "--start-time=2", "--start-frame", "1"},
     {"the argument '--start-time <SECONDS>' cannot be used with '--start-frame <FRAME>'"}},
    {{"interfaces", "s"}, {"unexpected argument 's' found", "Usage: vesk-player interfaces [OPTIONS]"}},
    {{"install-readonly", "--bind", "x"}, {"unexpected argument '--bind' found"}},
    {{"play", "a", "b"}, {"unexpected argument 'b' found"}},
    {{"play", "a", "--", "b"}, {"unexpected argument 'b' found"}},
    {{"play", "s", "--bind", "a", "--bind", "b"}, {"the argument '--bind <IP|IFACE>' cannot be used multiple times"}},
    {{"play", "s", "--speed", "1", "--speed=2"}, {"'--speed <FACTOR>' cannot be used multiple times"}},
    {{"play", "s", "--log-level", "info", "--log-level", "info"}, {"cannot be used multiple times"}},
    {{"play", "s", "--save", "--save"}, {"the argument '--save' cannot be used multiple times"}},
    {{"tui", "s", "--autostart", "--autostart"}, {"'--autostart' cannot be used multiple times"}},
    {{"play", "s", "--save=true"}, {"unexpected value 'true' for '--save' found"}},
    {{"inspect", "s", "--json="}, {"unexpected value '' for '--json' found"}},
    {{"plya", "s"}, {"unrecognized subcommand 'plya'", "a similar subcommand exists: 'play'",
                     "Usage: vesk-player [OPTIONS] <COMMAND>"}},
    {{"xyzzy"}, {"unrecognized subcommand 'xyzzy'"}},
    {{"play", "s", "--bnd", "x"}, {"unexpected argument '--bnd' found", "a similar argument exists: '--bind'"}},
    {{"play", "s", "--start-frme=3"}, {"a similar argument exists: '--start-frame'"}},
    {{"play", "s", "-b", "x"}, {"unexpected argument '-b' found"}},
    {{"play", "s", "--bind", "caf\xe9"}, {"invalid value 'caf\xef\xbf\xbd' for '--bind <IP|IFACE>'", "UTF-8"}},
    {{"install-service", "s", "--user", "\xc0\x80"}, {"'--user <USER>'", "UTF-8"}},
    // Names and users go into unit files, systemctl calls and sudo rules as they are.
    {{"uninstall-service", "--name="},
     {"error: invalid value '' for '--name <NAME>': a service name may hold only ASCII letters, digits, '_' and '-' "
      "(1 to 200 of them) and may not begin with '-'\n",
      "Usage: vesk-player uninstall-service [OPTIONS]"}},
    {{"install-service", "s", "--name=--runtime"}, {"invalid value '--runtime' for '--name <NAME>': a service name"}},
    {{"install-readonly", "--name", "x\nALL ALL=(ALL) NOPASSWD: ALL"},
     {"invalid value 'x\nALL ALL=(ALL) NOPASSWD: ALL' for '--name <NAME>': a service name"}},
    {{"install-service", "s", "--user", "pi\nExecStartPre=/bin/sh"},
     {"error: invalid value 'pi\nExecStartPre=/bin/sh' for '--user <USER>': a user name may hold only ASCII letters, "
      "digits, '_', '-' and '.' (at most 32 of them) and may not begin with '-'\n"}},
    {{"install-readonly", "--user", "a,b"}, {"invalid value 'a,b' for '--user <USER>': a user name"}},
    {{"help", "nope"}, {"unrecognized subcommand 'nope'"}},
};

// Every usage error has one shape: status 2, on stderr, text that begins with "error: ", holds a
// usage line and ends with the help hint; the fragments then pin the specific message.
TEST(CliParse, RefusedCommandLinesAreUsageErrorsOnStderr) {
  for (const Refused& c : REFUSED) {
    SCOPED_TRACE(joined(c.args));
    CliParse result = parse(c.args);
    const auto* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << "accepted";
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->to_stderr);
    EXPECT_TRUE(exit->text.starts_with("error: ")) << exit->text;
    EXPECT_TRUE(exit->text.ends_with("\n\nFor more information, try '--help'.\n")) << exit->text;
    EXPECT_NE(exit->text.find("\nUsage: vesk-player"), std::string::npos) << exit->text;
    for (const std::string& needle : c.needles) {
      EXPECT_NE(exit->text.find(needle), std::string::npos) << "missing: " << needle << "\nin:\n" << exit->text;
    }
  }
}

// Several faults, or a fault and a help or version request, on one line: the
// one typed first decides, whatever kind each is. Faults that only the whole
// line shows (no SHOW, the start conflict) come after every typed one.
TEST(CliParse, FirstFaultInTheOrderTypedIsReported) {
  // The usage line shows which command an error is charged to: the top-level one for a fault
  // before the subcommand name, and the subcommand's for a fault after it.
  const std::string root_usage = "\nUsage: vesk-player [OPTIONS] <COMMAND>\n";
  const std::string play_usage = "\nUsage: vesk-player play [OPTIONS] <SHOW>\n";
  // The play subcommand's help begins with this text.
  const std::string help_start = "Play headless until stopped";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // the start of the message (after "error: "), or of the help
    std::string usage;  // the usage line of a usage error
  };
  // Help or version wins only when typed before the first bad value, and loses when typed after
  // it. --version after one --bind exits before the second --bind counts as a repeat, and a stray
  // positional before --help is reported. An empty usage field skips the usage check.
  const std::vector<Case> cases = {
      {{"play", "s", "--loops", "abc", "--help"}, 2, "invalid value 'abc' for '--loops <N>'", play_usage},
      {{"play", "s", "--help", "--loops", "abc"}, 0, help_start, ""},
      {{"play", "s", "--loops=abc", "-V"}, 2, "invalid value 'abc' for '--loops <N>'", play_usage},
      {{"play", "s", "--bind", "a", "--version", "--bind", "b"}, 0, "vesk-player 1.9.52", ""},
      {{"play", "s", "--speed", "fast", "--loops", "abc"}, 2, "invalid value 'fast' for '--speed", play_usage},
      {{"play", "s", "--loops", "abc", "--speed", "fast"}, 2, "invalid value 'abc' for '--loops", play_usage},
      {{"inspect", "s", "--frame", "x", "--json=1"}, 2, "invalid value 'x' for '--frame", ""},
      {{"inspect", "s", "--json=1", "--frame", "x"}, 2, "unexpected value '1' for '--json'", ""},
      {{"play", "s", "--save", "--save", "--loops", "abc"}, 2, "the argument '--save' cannot be used multiple", ""},
      {{"play", "s", "--zzz", "--loops", "abc"}, 2, "unexpected argument '--zzz' found", ""},
      {{"play", "s", "t", "--help"}, 2, "unexpected argument 't' found", play_usage},
      {{"play", "", "--loops", "abc"}, 2, "a value is required for '<SHOW>'", play_usage},
      {{"play", "s", "--bind", "caf\xe9", "--loops", "abc"}, 2, "invalid value 'caf\xef\xbf\xbd' for '--bind", ""},
      {{"uninstall-service", "--name", "a/b", "--help"}, 2, "invalid value 'a/b' for '--name <NAME>'", ""},
      {{"install-readonly", "--user", "a b", "--name", "c/d"}, 2, "invalid value 'a b' for '--user <USER>'", ""},
      // Every --log-level is read, on either side of the subcommand, with the
      // usage of the command it stands in.
      {{"--log-level", "bogus", "play", "s", "--log-level", "error"}, 2, "invalid value 'bogus' for '--log-level",
       root_usage},
      {{"--log-level", "\xff", "play", "s", "--log-level", "error"}, 2,
       "invalid value '\xef\xbf\xbd' for '--log-level <LOG_LEVEL>'", root_usage},
      {{"--log-level", "error", "play", "s", "--log-level", "Trace"}, 2, "invalid value 'Trace' for '--log-level",
       play_usage},
      {{"--log-level", "bogus"}, 2, "invalid value 'bogus' for '--log-level", root_usage},
      {{"--log-level", "info", "--log-level", "info", "play", "s"}, 2,
       "the argument '--log-level <LOG_LEVEL>' cannot be used multiple times", root_usage},
      {{"--log-level", "bogus", "--help"}, 2, "invalid value 'bogus' for '--log-level", root_usage},
      // Only the whole line shows these.
      {{"play", "--loops", "abc"}, 2, "invalid value 'abc' for '--loops <N>'", play_usage},
      {{"play", "s", "--start-frame", "1", "--start-time", "2", "--loops", "abc"}, 2,
       "invalid value 'abc' for '--loops", ""},
      {{"play", "--start-time", "2", "--start-frame", "1"}, 2,
       "the argument '--start-time <SECONDS>' cannot be used with '--start-frame <FRAME>'", play_usage},
  };
  // Status 0 is help or version on stdout without a prefix; status 2 is an error on stderr with
  // the "error: " prefix, so the expected start is built to match.
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const CliParse result = parse(c.args);
    const auto* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << "accepted";
    EXPECT_EQ(exit->status, c.status) << exit->text;
    EXPECT_EQ(exit->to_stderr, c.status == 2);
    const std::string expected_start = c.status == 2 ? "error: " + c.first : c.first;
    EXPECT_TRUE(exit->text.starts_with(expected_start)) << exit->text;
    if (!c.usage.empty()) {
      EXPECT_NE(exit->text.find(c.usage), std::string::npos) << exit->text;
    }
  }
}

// No suggestion is offered when nothing is close: "--zzz" gets no "tip:" line and "loud" gets no
// similar level.
TEST(CliParse, SuggestionsOnlyForCloseNames) {
  const CliExit far = std::get<CliExit>(parse({"play", "s", "--zzz"}));
  EXPECT_EQ(far.text.find("tip:"), std::string::npos) << far.text;
  const CliExit level = std::get<CliExit>(parse({"--log-level", "loud", "interfaces"}));
  EXPECT_EQ(level.text.find("similar"), std::string::npos) << level.text;
}

// ---------------------------------------------------------------------------
// Help and version

CliExit exit_of(std::vector<std::string> args) {
  // An accepted line is recorded as a failure and gives a default CliExit, so the caller's checks
  // fail instead of throwing on the variant access.
  CliParse result = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<CliExit>(result));
  if (auto* exit = std::get_if<CliExit>(&result)) return *exit;
  return {};
}

// The version text is the same from the top level and from inside every subcommand, whatever comes
// before it, and goes to stdout with status 0.
TEST(CliHelp, VersionOnStdoutFromEveryCommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"--version"}, {"-V"}, {"play", "--version"}, {"play", "s", "-V"}, {"uninstall-service", "-V"},
      {"--log-level", "debug", "interfaces", "--version"}, {"install-readonly", "--version"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(joined(args));
    const CliExit exit = exit_of(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, "vesk-player 1.9.52\n");
  }
}

// With no arguments the full help is printed as an error, with status 2 on stderr, in the same
// text as --help; -h, the help subcommand and --help before the subcommand name all give this
// top-level help.
TEST(CliHelp, NoArgumentsPrintsTheFullHelpOnStderrWithStatus2) {
  const CliExit bare = exit_of({});
  const CliExit help = exit_of({"--help"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.to_stderr);
  EXPECT_EQ(bare.text, help.text);
  EXPECT_EQ(exit_of({"-h"}).text, help.text);
  EXPECT_EQ(exit_of({"help"}).text, help.text);
  EXPECT_EQ(exit_of({"--log-level", "warn", "--help", "play"}).text, help.text);
}

// Each row is searched from where the previous one was found, so the rows must appear in this
// order; "help " with its space matches the help subcommand's row whatever its description says.
TEST(CliHelp, TopLevelHelpListsTheSubcommandsInOrder) {
  const std::string text = exit_of({"--help"}).text;
  EXPECT_TRUE(text.starts_with("Plays a Vesk .dmxshow bundle over Art-Net / sACN on a seamless loop\n")) << text;
  EXPECT_NE(text.find("Usage: vesk-player [OPTIONS] <COMMAND>"), std::string::npos);
  const std::vector<std::string> rows = {
      "tui                Open the terminal UI: surface table, destination editing, monitor",
      "play               Play headless until stopped (the mode a boot service runs)",
      "inspect            Print a show's metadata and its surface table (with overrides applied)",
      "interfaces         List the local IPv4 interfaces the player can send from",
      "install-service    Install and start a systemd service that plays the show on boot (Linux; run as root)",
      "install-readonly   Make a Raspberry Pi power-cut safe: read-only root, RAM journal and swap, rw/ro "
      "maintenance helpers (Linux; run as root, then reboot)",
      "uninstall-service  Stop, disable and remove the systemd service",
      "help "};
  std::size_t at = 0;
  for (const std::string& row : rows) {
    // The two leading spaces anchor each row at its indentation, so a name inside another row's
    // description does not match.
    const std::size_t found = text.find("  " + row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("--log-level <LOG_LEVEL>  Log verbosity for stderr [default: info] "
                      "[possible values: error, warn, info, debug, trace]"),
            std::string::npos)
      << text;
}

// Fragments of each subcommand's help: its about line, usage, arguments and defaults. The last two
// checks show "help play" and "play --help" give the same text, and earlier valid options do not
// change it.
TEST(CliHelp, SubcommandHelpShowsArgumentsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> needles;
  };
  const std::vector<Case> cases = {
      {{"play", "--help"},
       {"Play headless until stopped (the mode a boot service runs)\n",
        "Usage: vesk-player play [OPTIONS] <SHOW>", "<SHOW>", "Path to the .dmxshow bundle directory",
        "--bind <IP|IFACE>", "--target <SURFACE=IP>", "--start-frame <FRAME>",
        "--speed <FACTOR>", "Playback speed multiplier [default: 1]",
        "Master level 0..1 applied to every channel [default: 1]",
        "Seconds between headless status lines on stderr (0 disables them) [default: 300]",
        "Log verbosity for stderr [default: info]", "-V, --version"}},
      {{"help", "inspect"}, {"Usage: vesk-player inspect [OPTIONS] <SHOW>", "--json ", "--frame <FRAME>"}},
      {{"tui", "-h"}, {"--autostart ", "Start playing as soon as the UI opens"}},
      {{"install-service", "--help"}, {"--name <NAME>", "systemd unit name [default: vesk-player]", "--user <USER>"}},
      {{"install-readonly", "--help"}, {"Usage: vesk-player install-readonly [OPTIONS]\n",
                                        "systemd unit name the sudo rule covers [default: vesk-player]"}},
      {{"uninstall-service", "--help"}, {"Stop, disable and remove the systemd service\n", "[default: vesk-player]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const CliExit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    for (const std::string& needle : c.needles) {
      EXPECT_NE(exit.text.find(needle), std::string::npos) << "missing: " << needle << "\nin:\n" << exit.text;
    }
  }
  EXPECT_EQ(exit_of({"help", "play"}).text, exit_of({"play", "--help"}).text);
  EXPECT_EQ(exit_of({"play", "s", "--save", "--help"}).text, exit_of({"play", "--help"}).text);
}

// Matches rows that start with a short flag after two spaces at the start of a line; any letter
// other than h or V means a short form beyond help and version.
TEST(CliHelp, OnlyHelpAndVersionHaveShortForms) {
  const std::regex short_option(R"((^|\n)  -([A-Za-z]))");
  for (const char* sub : {"tui", "play", "inspect", "interfaces", "install-service", "install-readonly",
                          "uninstall-service"}) {
    const std::string text = exit_of({sub, "--help"}).text;
    for (std::sregex_iterator it(text.begin(), text.end(), short_option), end; it != end; ++it) {
      const std::string letter = (*it)[2];
      EXPECT_TRUE(letter == "h" || letter == "V") << sub << ": -" << letter;
    }
  }
}

// ---------------------------------------------------------------------------
// Value readers

TEST(CliReaders, LogLevelTextsAreExact) {
  // Each level has exactly one text, and reading and printing invert each other; other cases,
  // synonyms, the empty string and surrounding spaces are refused.
  const std::vector<std::pair<std::string, LogLevel>> levels = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn}, {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace}};
  for (const auto& [text, level] : levels) {
    EXPECT_EQ(parse_log_level(text), level);
    EXPECT_EQ(log_level_text(level), text);
  }
  for (const char* refused : {"Debug", "INFO", "warning", "", " info", "info "}) {
    EXPECT_FALSE(parse_log_level(refused).has_value()) << refused;
  }
}

// Refusal reasons shared by the integer readers; the wording is matched exactly.
constexpr const char* DIGIT = "invalid digit found in string";
constexpr const char* EMPTY = "cannot parse integer from empty string";
constexpr const char* LARGE = "number too large to fit in target type";
constexpr const char* SMALL = "number too small to fit in target type";

// expected holds the value for an accepted text and the reason for a refused one.
template <class T>
struct ReaderCase {
  std::string text;
  std::variant<T, std::string> expected;  // the value, or the refusal's reason
};

// Each result must match the kind of outcome its case holds: a value equal to the expected one, or
// an error with the expected reason. On a mismatch the wrong outcome is printed and the assertion
// ends the check.
template <class T, class Reader>
void check_reader(const std::vector<ReaderCase<T>>& cases, Reader reader) {
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto got = reader(c.text);
    if (const T* value = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// read_u32 reads a signed 64-bit integer before checking 0 to 4294967295, so a value that fits in
// int64 but not the range gets the range message, and only text beyond int64 gets too large or too
// small. The sign is optional, only base 10 is read, and any other character, a space included, is
// an invalid digit. Overflow is found before a later bad character.
TEST(CliReaders, Unsigned32ReadsASigned64ThenChecksTheRange) {
  check_reader<std::uint32_t>(
      {
          {"0", 0u},
          {"4294967295", 4294967295u},
          {"+5", 5u},
          {"-0", 0u},
          {"010", 10u},  // decimal, not octal
          {"4294967296", "4294967296 is not in 0..=4294967295"},
          {"-1", "-1 is not in 0..=4294967295"},
          {"+4294967296", "4294967296 is not in 0..=4294967295"},
          {"9223372036854775807", "9223372036854775807 is not in 0..=4294967295"},
          {"-9223372036854775808", "-9223372036854775808 is not in 0..=4294967295"},
          {"9223372036854775808", LARGE},
          {"-9223372036854775809", SMALL},
          {"99999999999999999999x", LARGE},  // read left to right: the overflow comes first
          {"", EMPTY},
          {"-", DIGIT},
          {"+", DIGIT},
          {"1.0", DIGIT},
          {" 5", DIGIT},
          {"5 ", DIGIT},
          {"0x10", DIGIT},
          {"1e3", DIGIT},
          {"--1", DIGIT},
      },
      &cli::read_u32);
}

// read_u64 reads unsigned directly: a minus sign is an invalid digit even in "-0", unlike
// read_u32, and the only range message is too large.
TEST(CliReaders, Unsigned64) {
  check_reader<std::uint64_t>(
      {
          {"0", 0u},
          {"18446744073709551615", 18446744073709551615u},
          {"+7", 7u},
          {"18446744073709551616", LARGE},
          {"-1", DIGIT},
          {"-0", DIGIT},
          {"", EMPTY},
          {"+", DIGIT},
          {"1_000", DIGIT},
      },
      &cli::read_u64);
}

// Accepts decimal and exponent forms with an optional sign, a leading or trailing point, infinity
// words in any case, and overflow to infinity or underflow to zero; hex, commas, spaces,
// incomplete exponents and a NaN payload are invalid.
TEST(CliReaders, Float64) {
  const double inf = std::numeric_limits<double>::infinity();
  constexpr const char* INVALID = "invalid float literal";
  check_reader<double>(
      {
          {"1", 1.0},
          {"1.5", 1.5},
          {".5", 0.5},
          {"5.", 5.0},
          {"2e-3", 2e-3},
          {"1E+2", 100.0},
          {"-0.25", -0.25},
          {"+3", 3.0},
          {"007", 7.0},
          {"inf", inf},
          {"-Infinity", -inf},
          {"+INF", inf},
          {"1e400", inf},
          {"1e-400", 0.0},
          {"", "cannot parse float from empty string"},
          {"fast", INVALID},
          {".", INVALID},
          {"-", INVALID},
          {"e5", INVALID},
          {"1e", INVALID},
          {"1e+", INVALID},
          {" 1", INVALID},
          {"1 ", INVALID},
          {"0x10", INVALID},
          {"1,5", INVALID},
          {"nan(1)", INVALID},
          {"infinit", INVALID},
          {"1.5.2", INVALID},
      },
      &cli::read_f64);
  // NaN never equals itself, so it is checked with isnan, in both signs and cases.
  ASSERT_TRUE(cli::read_f64("nan").has_value());
  EXPECT_TRUE(std::isnan(*cli::read_f64("nan")));
  EXPECT_TRUE(std::isnan(*cli::read_f64("-NaN")));
}

// "0.1" must equal 0.1f, 1e39 lies past the float range and becomes infinity, and a C-style 'f'
// suffix is refused.
TEST(CliReaders, Float32RoundsOnce) {
  check_reader<float>(
      {
          {"0.1", 0.1f},
          {"1", 1.0f},
          {"1e39", std::numeric_limits<float>::infinity()},
          {"", "cannot parse float from empty string"},
          {"1.0f", "invalid float literal"},
      },
      &cli::read_f32);
}

/// A name reader takes each accepted text as it is and refuses every other with `rule`.
void check_name_reader(std::expected<std::string, std::string> (*reader)(std::string_view),
                       const std::vector<std::string>& accepted, const std::vector<std::string>& refused,
                       const std::string& rule) {
  // Accepted texts must come back unchanged, so a reader may not trim or normalise them.
  for (const std::string& text : accepted) EXPECT_EQ(reader(text), text) << "'" << text << "'";
  for (const std::string& text : refused) {
    const auto got = reader(text);
    ASSERT_FALSE(got.has_value()) << "accepted: '" << text << "'";
    EXPECT_EQ(got.error(), rule) << "'" << text << "'";
  }
}

// A service name is 1 to 200 ASCII letters, digits, '_' or '-', not starting with '-'; dots, path
// parts, spaces, newlines, other punctuation, non-ASCII bytes and a NUL are refused. A user name
// may be empty, may hold '.', and is capped at 32. Each limit is accepted at its length and
// refused one past it.
TEST(CliReaders, ServiceAndUserNames) {
  check_name_reader(&cli::read_service_name, {"vesk-player", "Stage_2", "x-", "9", std::string(200, 'n')},
                    {"", "-x", "--runtime", "vesk.player", ".", "..", "../../../tmp/x", "a/b", " ", "a b", "a\tb",
                     "x\nALL ALL=(ALL) NOPASSWD: ALL", "a,b", "*", "a=b", "a:b", "a@b", "a%i", "a\\b", "caf\xc3\xa9",
                     std::string("a\0b", 3), std::string(201, 'n')},
                    "a service name may hold only ASCII letters, digits, '_' and '-' (1 to 200 of them) and may not "
                    "begin with '-'");
  check_name_reader(&cli::read_user_name, {"", "pi", "pi.admin", "a-b_C9", ".", std::string(32, 'u')},
                    {"-pi", "a b", " pi", "pi\nExecStartPre=/bin/sh", "pi\n", "a,b", "a:b", "a/b", "a=b",
                     "ALL=(ALL)", "%sudo", "#0", "a\\b", "caf\xc3\xa9", std::string(33, 'u')},
                    "a user name may hold only ASCII letters, digits, '_', '-' and '.' (at most 32 of them) and may "
                    "not begin with '-'");
}

// Refuses a stray byte, an overlong form, a surrogate, a truncated sequence, a value above
// U+10FFFF and a continuation byte with no lead; the empty string counts as valid.
TEST(CliReaders, Utf8Check) {
  for (const char* valid : {"", "eth0", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"}) {
    EXPECT_TRUE(cli::is_utf8(valid)) << valid;
  }
  // Stray byte, overlong form, surrogate, cut short, beyond U+10FFFF.
  for (const char* invalid : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(cli::is_utf8(invalid)) << invalid;
  }
}

// did_you_mean returns a candidate only when it is close enough by jaro similarity, so an empty or
// distant word gets none; equal words score exactly 1, and transposed letters still score high.
TEST(CliReaders, DidYouMean) {
  const std::vector<std::string> subs = {"tui", "play", "inspect", "interfaces"};
  EXPECT_EQ(cli::did_you_mean("plya", subs), "play");
  EXPECT_EQ(cli::did_you_mean("interface", subs), "interfaces");
  EXPECT_EQ(cli::did_you_mean("inspekt", subs), "inspect");
  EXPECT_EQ(cli::did_you_mean("zzz", subs), std::nullopt);
  EXPECT_EQ(cli::did_you_mean("", subs), std::nullopt);
  EXPECT_DOUBLE_EQ(cli::jaro("play", "play"), 1.0);
  EXPECT_NEAR(cli::jaro("MARTHA", "MARHTA"), 0.9444, 1e-4);  // the textbook pair
}

}  // namespace
}  // namespace vesk
