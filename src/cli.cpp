// The command-line definition, parsed with CLI11.
//
// CLI11 holds the definition, assigns positionals and reports leftovers; a
// pre-pass in front of it does what it does not do the way users of this
// program expect: it walks the arguments in the order typed and reports the
// first fault, help or version request among them (subcommand and option
// suggestions, refusing "-1" as a separate value, refusing "--flag=x", every
// value checked by our own readers). Values are kept as text and converted
// by the same readers afterwards.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <span>

namespace vesk {
namespace {

constexpr const char* PROGRAM = "vesk-player";
constexpr const char* VERSION_TEXT = "vesk-player 1.9.52";
constexpr const char* DESCRIPTION = "Plays a Vesk .dmxshow bundle over Art-Net / sACN on a seamless loop";
constexpr const char* HELP_COMMAND = "help";
constexpr const char* LOG_LEVEL = "--log-level";
constexpr const char* DEFAULT_NAME = "vesk-player";

constexpr std::array<std::string_view, 5> LEVEL_TEXTS = {"error", "warn", "info", "debug", "trace"};

constexpr const char* INVALID_DIGIT = "invalid digit found in string";
constexpr const char* EMPTY_INTEGER = "cannot parse integer from empty string";
constexpr const char* TOO_LARGE = "number too large to fit in target type";
constexpr const char* TOO_SMALL = "number too small to fit in target type";
constexpr const char* INVALID_FLOAT = "invalid float literal";
constexpr const char* EMPTY_FLOAT = "cannot parse float from empty string";
constexpr const char* SERVICE_NAME_RULE =
    "a service name may hold only ASCII letters, digits, '_' and '-' (1 to 200 of them) and may not begin with '-'";
constexpr const char* USER_NAME_RULE =
    "a user name may hold only ASCII letters, digits, '_', '-' and '.' (at most 32 of them) and may not begin with "
    "'-'";

// ---------------------------------------------------------------------------
// Text helpers

/// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

/// `s` with every malformed byte shown as U+FFFD, so that messages stay printable.
std::string lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

/// An ASCII decimal digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// At most `max` ASCII letters, digits and characters of `extra`, not beginning with '-'.
bool is_plain_word(std::string_view text, std::size_t max, std::string_view extra) {
  if (text.size() > max || text.starts_with('-')) return false;
  return std::ranges::all_of(text, [extra](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || extra.find(c) != std::string_view::npos;
  });
}

/// Reads a decimal i64 the strict way: optional sign, digits only, left to right.
std::expected<std::int64_t, std::string> read_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(EMPTY_INTEGER);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return std::unexpected(INVALID_DIGIT);
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(INVALID_DIGIT);
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(negative ? TOO_SMALL : TOO_LARGE);
    }
  }
  return value;
}

/// True when `s` is a decimal float: digits with an optional fraction and exponent
/// (at least one digit before the exponent), or inf / infinity / nan in any case.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower(s);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

/// The "C" locale, so that float reading never depends on the process locale.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

// ---------------------------------------------------------------------------
// The definition

/// True for the top-level command.
bool is_root(const CLI::App& app) { return app.get_parent() == nullptr; }

/// True for the help and version flags, which the help lists last.
bool is_help_or_version(const CLI::App& app, const CLI::Option* opt) {
  return opt == app.get_help_ptr() || opt == app.get_version_ptr();
}

/// The positional arguments of a command (SHOW, COMMAND).
std::vector<const CLI::Option*> positionals(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

/// True for an option that takes a value, false for a flag.
bool takes_value(const CLI::Option& opt) { return opt.get_items_expected_max() > 0; }

/// How an argument is named in messages: "<SHOW>", "--frame <FRAME>", "--save".
std::string argument_label(const CLI::Option& opt) {
  if (opt.get_positional()) return fmt::format("<{}>", opt.get_name());
  std::string label = "--" + opt.get_lnames().front();
  if (takes_value(opt)) label += fmt::format(" <{}>", opt.get_type_name());
  return label;
}

/// The usage line of a command, e.g. "Usage: vesk-player play [OPTIONS] <SHOW>".
std::string usage_line(const CLI::App& app) {
  std::string line = fmt::format("Usage: {}", PROGRAM);
  if (!is_root(app)) line += " " + app.get_name();
  line += " [OPTIONS]";
  for (const CLI::Option* p : positionals(app)) {
    line += p->get_required() ? fmt::format(" <{}>", p->get_name()) : fmt::format(" [{}]", p->get_name());
  }
  if (is_root(app)) line += " <COMMAND>";
  return line;
}

/// Rows of a help section, the right column aligned.
std::string help_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    out += fmt::format("  {:<{}}  {}", left, width, right);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

/// The full help of a command: description, usage, subcommands, arguments, options.
std::string help_text(const CLI::App& app) {
  std::string out;
  if (!app.get_description().empty()) out += app.get_description() + "\n\n";
  out += usage_line(app) + "\n";

  if (is_root(app)) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* sub : app.get_subcommands({})) rows.emplace_back(sub->get_name(), sub->get_description());
    out += "\nCommands:\n" + help_rows(rows);
  }

  std::vector<std::pair<std::string, std::string>> args;
  for (const CLI::Option* p : positionals(app)) args.emplace_back(argument_label(*p), p->get_description());
  if (!args.empty()) out += "\nArguments:\n" + help_rows(args);

  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const CLI::Option* opt) {
    std::string left = opt->get_snames().empty() ? "    " : fmt::format("-{}, ", opt->get_snames().front());
    left += argument_label(*opt);
    std::string right = opt->get_description();
    if (!opt->get_default_str().empty()) right += fmt::format(" [default: {}]", opt->get_default_str());
    if (opt->check_lname("log-level")) right += fmt::format(" [possible values: {}]", fmt::join(LEVEL_TEXTS, ", "));
    rows.emplace_back(std::move(left), std::move(right));
  };
  const auto named = app.get_options([](const CLI::Option* o) { return !o->get_positional(); });
  for (const CLI::Option* opt : named) {
    if (!is_help_or_version(app, opt)) add(opt);
  }
  if (app.get_help_ptr() != nullptr) add(app.get_help_ptr());
  if (app.get_version_ptr() != nullptr) add(app.get_version_ptr());
  out += "\nOptions:\n" + help_rows(rows);
  return out;
}

/// Hands CLI11 our help layout, with defaults shown as "[default: ...]".
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return help_text(*app);
  }
};

/// A value option, kept as text; the readers convert it after the parse.
CLI::Option* add_value(CLI::App& app, const char* name, const char* value_name, const char* help,
                       const char* default_text = nullptr) {
  CLI::Option* opt = app.add_option(name)->description(help)->type_name(value_name);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a second occurrence is refused after the parse
  if (default_text != nullptr) opt->default_str(default_text);
  return opt;
}

/// A value option that may be given any number of times, values kept in order.
void add_repeatable(CLI::App& app, const char* name, const char* value_name, const char* help) {
  add_value(app, name, value_name, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
}

/// A flag: present or absent, no value.
void add_flag(CLI::App& app, const char* name, const char* help) {
  app.add_flag(std::string(name))->description(help);
}

/// The arguments of ShowArgs, in the order of the help.
void add_show_args(CLI::App& app) {
  app.add_option("SHOW")->description("Path to the .dmxshow bundle directory")->required()->type_name("SHOW");
  add_value(app, "--bind", "IP|IFACE",
            "Egress interface: an IPv4 address or an interface name (e.g. eth0). Defaults to the saved binding, "
            "else the interface that reaches the most targets");
  add_repeatable(app, "--target", "SURFACE=IP", "Retarget a surface: SURFACE=IP (empty IP unsets it)");
  add_repeatable(app, "--protocol", "SURFACE=PROTO",
                 "Set a surface's protocol: SURFACE=artnet | sacn | sacn:multicast | sacn:unicast");
  add_repeatable(app, "--priority", "SURFACE=N", "Set a surface's sACN priority: SURFACE=0..200");
  add_repeatable(app, "--mute", "SURFACE", "Mute a surface (send nothing to it)");
  add_repeatable(app, "--unmute", "SURFACE", "Unmute a surface muted in the saved bindings");
  add_flag(app, "--save", "Write the effective destinations and interface to the bundle's bindings.json");
  add_flag(app, "--no-verify", "Skip the frames.bin checksum verification");
  add_flag(app, "--stream", "Stream frames from disk instead of loading the whole show into RAM");
}

/// The arguments of PlaybackArgs, in the order of the help.
void add_playback_args(CLI::App& app) {
  add_value(app, "--loops", "N", "Stop after this many loops (default: loop forever)");
  add_value(app, "--start-frame", "FRAME", "Frame to start each run from");
  add_value(app, "--start-time", "SECONDS", "Time in seconds to start each run from");
  add_value(app, "--speed", "FACTOR", "Playback speed multiplier", "1");
  add_value(app, "--master", "LEVEL", "Master level 0..1 applied to every channel", "1");
  add_value(app, "--window", "HH:MM-HH:MM",
            "Daily play window in local time, e.g. 18:00-02:00; outside it the show is dark and restarts from "
            "the start frame when the window opens");
  add_value(app, "--status-interval", "SECONDS",
            "Seconds between headless status lines on stderr (0 disables them)", "300");
}

/// The global --log-level option.
void add_log_level(CLI::App& app) { add_value(app, LOG_LEVEL, "LOG_LEVEL", "Log verbosity for stderr", "info"); }

/// Builds the command definition; the same on every call.
std::unique_ptr<CLI::App> build_command() {
  auto root = std::make_unique<CLI::App>(DESCRIPTION, PROGRAM);
  root->formatter(std::make_shared<HelpFormatter>());
  root->set_help_flag("-h,--help", "Print help");  // copied into each subcommand
  root->allow_extras(true);                        // leftovers are reported after the parse
  // Exactly one: once it is taken, a later word that names a subcommand is read
  // as SHOW or as a leftover, not as a second subcommand.
  root->require_subcommand(1);
  add_log_level(*root);
  root->set_version_flag("-V,--version", VERSION_TEXT, "Print version");

  auto sub = [&](const char* name, const char* description) {
    CLI::App* s = root->add_subcommand(name, description);
    s->allow_extras(true);
    return s;
  };
  CLI::App* tui = sub("tui", "Open the terminal UI: surface table, destination editing, monitor");
  add_show_args(*tui);
  add_playback_args(*tui);
  add_flag(*tui, "--autostart", "Start playing as soon as the UI opens");

  CLI::App* play = sub("play", "Play headless until stopped (the mode a boot service runs)");
  add_show_args(*play);
  add_playback_args(*play);

  CLI::App* inspect = sub("inspect", "Print a show's metadata and its surface table (with overrides applied)");
  add_show_args(*inspect);
  add_flag(*inspect, "--json", "Print machine-readable JSON instead of a table");
  add_value(*inspect, "--frame", "FRAME", "Decode this frame and print its channel values per universe");

  sub("interfaces", "List the local IPv4 interfaces the player can send from");

  CLI::App* install = sub("install-service",
                          "Install and start a systemd service that plays the show on boot (Linux; run as root)");
  add_show_args(*install);
  add_playback_args(*install);
  add_value(*install, "--name", "NAME", "systemd unit name", DEFAULT_NAME);
  add_value(*install, "--user", "USER", "Run the service as this user instead of root");

  CLI::App* readonly = sub("install-readonly",
                           "Make a Raspberry Pi power-cut safe: read-only root, RAM journal and swap, rw/ro "
                           "maintenance helpers (Linux; run as root, then reboot)");
  add_value(*readonly, "--user", "USER",
            "Operator account allowed to run rw/ro and restart the service without a password");
  add_value(*readonly, "--name", "NAME", "systemd unit name the sudo rule covers", DEFAULT_NAME);

  CLI::App* uninstall = sub("uninstall-service", "Stop, disable and remove the systemd service");
  add_value(*uninstall, "--name", "NAME", "systemd unit name", DEFAULT_NAME);

  CLI::App* help = sub(HELP_COMMAND, "Print this message or the help of the given subcommand");
  help->add_option("COMMAND")->description("The subcommand whose help to print")->type_name("COMMAND");

  // The global option, accepted after the subcommand name as well; every
  // subcommand but help also answers -V/--version.
  for (CLI::App* s : root->get_subcommands([](CLI::App*) { return true; })) {
    add_log_level(*s);
    if (s != help) s->set_version_flag("-V,--version", VERSION_TEXT, "Print version");
  }
  return root;
}

// ---------------------------------------------------------------------------
// Outcomes

/// Help or version text: stdout, status 0.
CliExit to_stdout(std::string text) { return CliExit{0, std::move(text), false}; }

/// A usage error in the layout users know: message, optional tip, usage, hint.
CliExit usage_error(const CLI::App& app, const std::string& message, const std::string& tip = {}) {
  std::string text = "error: " + message + "\n";
  if (!tip.empty()) text += "\n  tip: " + tip + "\n";
  text += "\n" + usage_line(app) + "\n\nFor more information, try '--help'.\n";
  return CliExit{2, std::move(text), true};
}

/// A value refused by its reader.
CliExit invalid_value(const CLI::App& app, const CLI::Option& opt, std::string_view value, std::string_view reason) {
  return usage_error(app, fmt::format("invalid value '{}' for '{}': {}", lossy(value), argument_label(opt), reason));
}

/// The subcommands in the order of the help.
std::vector<CLI::App*> subcommands_of(CLI::App& root) {
  return root.get_subcommands([](CLI::App*) { return true; });
}

/// Their names, for listings and suggestions.
std::vector<std::string> subcommand_names(CLI::App& root) {
  std::vector<std::string> names;
  for (CLI::App* s : subcommands_of(root)) names.push_back(s->get_name());
  return names;
}

/// The subcommand of that exact name, or nullptr.
CLI::App* find_subcommand(CLI::App& root, std::string_view name) {
  for (CLI::App* s : subcommands_of(root)) {
    if (s->get_name() == name) return s;
  }
  return nullptr;
}

/// A word that names no subcommand, with a suggestion when one is close.
CliExit unrecognized_subcommand(CLI::App& root, const CLI::App& usage_of, std::string_view name) {
  std::string tip;
  if (auto close = cli::did_you_mean(name, subcommand_names(root))) {
    tip = fmt::format("a similar subcommand exists: '{}'", *close);
  }
  return usage_error(usage_of, fmt::format("unrecognized subcommand '{}'", lossy(name)), tip);
}

/// An argument the command does not take, with a suggestion for a mistyped long option.
CliExit unexpected_argument(const CLI::App& app, std::string_view token) {
  std::string tip;
  if (token.starts_with("--")) {
    // Compared without the leading "--", which every candidate shares.
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options([](const CLI::Option* x) { return !x->get_positional(); })) {
      for (const std::string& l : o->get_lnames()) names.push_back(l);
    }
    std::string_view typed = token.substr(2);
    typed = typed.substr(0, typed.find('='));
    if (auto close = cli::did_you_mean(typed, names)) tip = fmt::format("a similar argument exists: '--{}'", *close);
  }
  return usage_error(app, fmt::format("unexpected argument '{}' found", lossy(token)), tip);
}

// ---------------------------------------------------------------------------
// The pre-pass

/// An unrecognised log level, with its possible values and a suggestion.
CliExit invalid_log_level(const CLI::App& app, const CLI::Option& opt, std::string_view text) {
  std::vector<std::string> values(LEVEL_TEXTS.begin(), LEVEL_TEXTS.end());
  std::string tip;
  if (auto close = cli::did_you_mean(lossy(text), values)) tip = fmt::format("a similar value exists: '{}'", *close);
  return usage_error(app,
                     fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", lossy(text),
                                 argument_label(opt), fmt::join(LEVEL_TEXTS, ", ")),
                     tip);
}

/// Why the reader of `opt` refuses `value`, if it does: numbers through their
/// reader, every other option's value as text, which must be UTF-8.
std::optional<std::string> value_refusal(const CLI::Option& opt, std::string_view value) {
  auto reason = [](const auto& read) { return read ? std::nullopt : std::optional<std::string>(read.error()); };
  if (opt.check_lname("loops")) return reason(cli::read_u64(value));
  if (opt.check_lname("start-frame") || opt.check_lname("frame")) return reason(cli::read_u32(value));
  if (opt.check_lname("master")) return reason(cli::read_f32(value));
  if (opt.check_lname("start-time") || opt.check_lname("speed") || opt.check_lname("status-interval")) {
    return reason(cli::read_f64(value));
  }
  if (!cli::is_utf8(value)) return "invalid UTF-8 was detected";
  if (opt.check_lname("name")) return reason(cli::read_service_name(value));
  if (opt.check_lname("user")) return reason(cli::read_user_name(value));
  return std::nullopt;
}

/// The arguments as CLI11 gets them, and the subcommand they name.
struct Prepared {
  std::vector<std::string> tokens;
  CLI::App* sub = nullptr;
};

/// Walks the arguments in the order typed and stops at the first fault, help
/// or version request, so that what is reported is what comes first: an
/// unknown word, a missing, refused or repeated value, a flag with a value, a
/// positional value too many or empty. What only the whole line shows (no
/// subcommand, the one conflict) comes after that; CLI11 then adds only a
/// missing SHOW.
std::variant<Prepared, CliExit> prepare(CLI::App& root, std::span<const std::string> args) {
  Prepared p;
  CLI::App* current = &root;
  std::size_t given = 0;                 // positional values after the subcommand name
  bool only_positionals = false;         // after "--"
  std::vector<const CLI::Option*> seen;  // options given, in the order of their first occurrence
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (!only_positionals && token == "--") {
      if (p.sub == nullptr) return unexpected_argument(root, token);
      only_positionals = true;
      p.tokens.push_back(token);
      continue;
    }
    if (!only_positionals && token.size() > 1 && token[0] == '-') {
      const std::size_t eq = token.starts_with("--") ? token.find('=') : std::string::npos;
      const std::string name = token.substr(0, eq);
      const CLI::Option* opt = current->get_option_no_throw(name);
      if (opt == nullptr) return unexpected_argument(*current, token);
      const bool has_value = takes_value(*opt);
      if (!has_value && eq != std::string::npos) {
        return usage_error(*current, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                 lossy(token.substr(eq + 1)), argument_label(*opt)));
      }
      if (opt == current->get_help_ptr()) return to_stdout(help_text(*current));
      if (opt == current->get_version_ptr()) return to_stdout(fmt::format("{}\n", VERSION_TEXT));
      std::string value;
      if (has_value && eq == std::string::npos) {
        // A separate value never begins with "-"; "--opt=-1" is the way to pass one.
        if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
          return usage_error(*current,
                             fmt::format("a value is required for '{}' but none was supplied", argument_label(*opt)));
        }
        value = args[++i];
      } else if (has_value) {
        value = token.substr(eq + 1);
      }
      if (std::ranges::find(seen, opt) != seen.end()) {
        if (opt->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll) {
          return usage_error(*current,
                             fmt::format("the argument '{}' cannot be used multiple times", argument_label(*opt)));
        }
      } else {
        seen.push_back(opt);
      }
      if (opt->check_lname("log-level")) {
        if (!parse_log_level(value)) return invalid_log_level(*current, *opt, value);
      } else if (has_value) {
        if (auto reason = value_refusal(*opt, value)) return invalid_value(*current, *opt, value, *reason);
      }
      if (!has_value || (eq != std::string::npos && !value.empty())) {
        p.tokens.push_back(token);
      } else {
        // Also "--bind=": an empty value, which CLI11 would look for in the next word.
        p.tokens.push_back(name);
        p.tokens.push_back(std::move(value));
      }
      continue;
    }
    if (p.sub == nullptr) {
      p.sub = find_subcommand(root, token);
      if (p.sub == nullptr) return unrecognized_subcommand(root, root, token);
      current = p.sub;
    } else {
      const std::vector<const CLI::Option*> slots = positionals(*p.sub);
      if (given >= slots.size()) return unexpected_argument(*p.sub, token);
      if (token.empty()) {
        return usage_error(*p.sub, fmt::format("a value is required for '{}' but none was supplied",
                                               argument_label(*slots[given])));
      }
      ++given;
    }
    p.tokens.push_back(token);
  }
  if (p.sub == nullptr) {
    return usage_error(root, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                         PROGRAM, fmt::join(subcommand_names(root), ", ")));
  }
  const auto frame = std::ranges::find(seen, p.sub->get_option_no_throw("--start-frame"));
  const auto time = std::ranges::find(seen, p.sub->get_option_no_throw("--start-time"));
  if (frame != seen.end() && time != seen.end()) {
    return usage_error(*p.sub, fmt::format("the argument '{}' cannot be used with '{}'",
                                           argument_label(**std::min(frame, time)),
                                           argument_label(**std::max(frame, time))));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Reading the parse result

/// Reads the options of one parsed command into typed fields; the first
/// refusal is kept in `error` and later reads are skipped.
class Fields {
 public:
  explicit Fields(const CLI::App& app) : app_(app) {}

  std::optional<CliExit> error;

  const CLI::Option& option(const char* name) const { return *app_.get_option(name); }

  std::optional<std::string> text(const char* name) const {
    const auto& r = option(name).results();
    if (r.empty()) return std::nullopt;
    return r.back();
  }
  std::vector<std::string> list(const char* name) const { return option(name).results(); }
  bool flag(const char* name) const { return option(name).count() > 0; }

  /// The option's value (or its default text) through `reader`; nullopt when absent without default.
  template <class T>
  std::optional<T> number(const char* name, std::expected<T, std::string> (*reader)(std::string_view)) {
    if (error) return std::nullopt;
    std::optional<std::string> value = text(name);
    if (!value && !option(name).get_default_str().empty()) value = option(name).get_default_str();
    if (!value) return std::nullopt;
    auto read = reader(*value);
    if (!read) {
      error = invalid_value(app_, option(name), *value, read.error());
      return std::nullopt;
    }
    return *read;
  }

  /// A text option (or its default text) that `reader` must accept.
  std::optional<std::string> checked(const char* name,
                                     std::expected<std::string, std::string> (*reader)(std::string_view)) {
    return number(name, reader);
  }

  ShowArgs show_args() {
    ShowArgs a;
    a.show = positional_value("SHOW");
    a.bind = text("--bind");
    a.targets = list("--target");
    a.protocols = list("--protocol");
    a.priorities = list("--priority");
    a.mutes = list("--mute");
    a.unmutes = list("--unmute");
    a.save = flag("--save");
    a.no_verify = flag("--no-verify");
    a.stream = flag("--stream");
    return a;
  }

  PlaybackArgs playback_args() {
    PlaybackArgs a;
    a.loops = number("--loops", &cli::read_u64);
    a.start_frame = number("--start-frame", &cli::read_u32);
    a.start_time = number("--start-time", &cli::read_f64);
    a.speed = number("--speed", &cli::read_f64).value_or(1.0);
    a.master = number("--master", &cli::read_f32).value_or(1.0f);
    a.window = text("--window");
    a.status_interval = number("--status-interval", &cli::read_f64).value_or(300.0);
    return a;
  }

 private:
  std::string positional_value(const char* name) const { return app_.get_option(name)->results().front(); }

  const CLI::App& app_;
};

/// The log level: the subcommand's occurrence, the later one, over the
/// top-level one, else "info". Every occurrence was checked by the pre-pass.
LogLevel read_log_level(const CLI::App& root, const CLI::App& sub) {
  const CLI::App& given = sub.get_option(LOG_LEVEL)->count() > 0 ? sub : root;
  const CLI::Option& opt = *given.get_option(LOG_LEVEL);
  return parse_log_level(opt.count() > 0 ? opt.results().back() : opt.get_default_str()).value_or(LogLevel::Info);
}

/// The command record of the parsed subcommand.
std::variant<CliCommand, CliExit> read_command(const CLI::App& sub) {
  Fields f(sub);
  const std::string& name = sub.get_name();
  CliCommand command;
  if (name == "tui") {
    command = cmd::Tui{f.show_args(), f.playback_args(), f.flag("--autostart")};
  } else if (name == "play") {
    command = cmd::Play{f.show_args(), f.playback_args()};
  } else if (name == "inspect") {
    command = cmd::Inspect{f.show_args(), f.flag("--json"), f.number("--frame", &cli::read_u32)};
  } else if (name == "interfaces") {
    command = cmd::Interfaces{};
  } else if (name == "install-service") {
    // Braced lists are read left to right: the first refused value is the one reported.
    command = cmd::InstallService{f.show_args(), f.playback_args(),
                                  f.checked("--name", &cli::read_service_name).value_or(""),
                                  f.checked("--user", &cli::read_user_name)};
  } else if (name == "install-readonly") {
    command = cmd::InstallReadonly{f.checked("--user", &cli::read_user_name),
                                   f.checked("--name", &cli::read_service_name).value_or("")};
  } else if (name == "uninstall-service") {
    command = cmd::UninstallService{f.checked("--name", &cli::read_service_name).value_or("")};
  } else {
    return usage_error(sub, fmt::format("the subcommand '{}' wasn't recognized", name));
  }
  if (f.error) return *f.error;
  return command;
}

/// `help` and `help SUBCOMMAND`: the help of the top-level command or of the named one.
CliExit serve_help(CLI::App& root, const CLI::App& help) {
  const auto& named = help.get_option("COMMAND")->results();
  if (named.empty()) return to_stdout(help_text(root));
  const CLI::App* target = find_subcommand(root, named.front());
  if (target == nullptr) return unrecognized_subcommand(root, help, named.front());
  return to_stdout(help_text(*target));
}

/// Pre-pass, CLI11 parse (which adds only a missing SHOW), then the readers, on a
/// freshly built definition.
CliParse parse_with(CLI::App& root, const std::vector<std::string>& args) {
  if (args.size() <= 1) return CliExit{2, help_text(root), true};

  auto prepared = prepare(root, std::span(args).subspan(1));
  if (auto* exit = std::get_if<CliExit>(&prepared)) return std::move(*exit);
  Prepared& p = std::get<Prepared>(prepared);
  CLI::App& sub = *p.sub;

  std::vector<std::string> reversed(p.tokens.rbegin(), p.tokens.rend());  // CLI11 takes them from the back
  try {
    root.parse(reversed);
  } catch (const CLI::RequiredError&) {
    std::vector<std::string> missing;
    for (const CLI::Option* pos : positionals(sub)) {
      if (pos->get_required() && pos->count() == 0) missing.push_back(argument_label(*pos));
    }
    return usage_error(sub, fmt::format("the following required arguments were not provided:\n  {}",
                                        fmt::join(missing, "\n  ")));
  } catch (const CLI::ParseError& e) {
    return usage_error(sub, e.what());
  }

  std::vector<std::string> extras = root.remaining(true);
  // CLI11 may list the "--" mark among the leftovers; it only ended the options.
  std::erase(extras, "--");
  if (!extras.empty()) return unexpected_argument(sub, extras.front());
  if (sub.get_name() == HELP_COMMAND) return serve_help(root, sub);

  auto command = read_command(sub);
  if (auto* exit = std::get_if<CliExit>(&command)) return std::move(*exit);
  return Cli{read_log_level(root, sub), std::move(std::get<CliCommand>(command))};
}

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
  std::unique_ptr<CLI::App> root;
  try {
    root = build_command();
  } catch (const CLI::Error& e) {
    // The definition is fixed; failing to build it is a fault of this file.
    std::fprintf(stderr, "command-line definition is broken: %s\n", e.what());
    std::abort();
  }
  try {
    return parse_with(*root, args);
  } catch (const CLI::Error& e) {
    return usage_error(*root, e.what());
  }
}

std::string_view log_level_text(LogLevel level) { return LEVEL_TEXTS.at(static_cast<std::size_t>(level)); }

std::optional<LogLevel> parse_log_level(std::string_view text) {
  for (std::size_t i = 0; i < LEVEL_TEXTS.size(); ++i) {
    if (LEVEL_TEXTS[i] == text) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

namespace cli {

std::expected<std::uint32_t, std::string> read_u32(std::string_view text) {
  auto value = read_i64(text);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::int64_t{UINT32_MAX}) {
    return std::unexpected(fmt::format("{} is not in 0..=4294967295", *value));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::uint64_t, std::string> read_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(EMPTY_INTEGER);
  if (text[0] == '+') {
    if (text.size() == 1) return std::unexpected(INVALID_DIGIT);
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(INVALID_DIGIT);
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::unexpected(TOO_LARGE);
    }
  }
  return value;
}

std::expected<double, std::string> read_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(EMPTY_FLOAT);
  if (!is_float_text(text)) return std::unexpected(INVALID_FLOAT);
  const std::string copy(text);
  // Out of range is fine: it gives an infinity or zero, as typed.
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

std::expected<float, std::string> read_f32(std::string_view text) {
  if (text.empty()) return std::unexpected(EMPTY_FLOAT);
  if (!is_float_text(text)) return std::unexpected(INVALID_FLOAT);
  const std::string copy(text);
  return strtof_l(copy.c_str(), nullptr, c_locale());
}

std::expected<std::string, std::string> read_service_name(std::string_view text) {
  if (text.empty() || !is_plain_word(text, 200, "_-")) return std::unexpected(SERVICE_NAME_RULE);
  return std::string(text);
}

std::expected<std::string, std::string> read_user_name(std::string_view text) {
  if (!is_plain_word(text, 32, "_-.")) return std::unexpected(USER_NAME_RULE);
  return std::string(text);
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t range = std::max(a.size(), b.size()) / 2 > 0 ? std::max(a.size(), b.size()) / 2 - 1 : 0;
  std::vector<bool> a_match(a.size()), b_match(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_match[j] && a[i] == b[j]) {
        a_match[i] = b_match[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0, j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_match[i]) continue;
    while (!b_match[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string> did_you_mean(std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const std::string& c : candidates) {
    const double score = jaro(typed, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

}  // namespace cli
}  // namespace vesk
