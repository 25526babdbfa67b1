// Feeds arbitrary command lines (words separated by NUL bytes) to the parser
// and what it accepts to the override parsers and the playback settings:
// nothing may crash, a refusal must be a well-formed exit, and every value
// read must read back the same from the text the player writes for it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "overrides.hpp"
#include "plan.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

using namespace vesk;

void require(bool condition) {
  if (!condition) std::abort();
}

/// Three surfaces, two of them with the same name, so that lookups by id, by
/// name and ambiguous names are all reachable.
std::vector<dmxshow::LiveSurface> surfaces() {
  std::vector<dmxshow::LiveSurface> out(3);
  out[0].id = "s1";
  out[0].name = "Front Wash";
  out[0].targetIp = "10.0.0.1";
  out[0].universes = {1, 2};
  out[1].id = "s2";
  out[1].name = "Back";
  out[1].protocol = dmxshow::Protocol::Sacn;
  out[1].universes = {3};
  out[2].id = "s3";
  out[2].name = "back";
  out[2].targetIp = "2.0.0.300";
  out[2].universes = {4};
  return out;
}

std::vector<dmxshow::UniverseSlot> universe_table() {
  return {{0, "s1", 1}, {1, "s1", 2}, {2, "s2", 3}, {3, "s3", 4}};
}

dmxshow::ShowMeta show_meta() {
  dmxshow::ShowMeta meta;
  meta.name = "Fuzz";
  meta.fps = 30;
  meta.frameCount = 900;
  meta.durationS = 30.0;
  meta.loopEndFrame = 900;
  meta.keyframeInterval = 30;
  return meta;
}

/// A refusal, help or version: status, stream and shape agree.
void check_exit(const CliExit& exit, std::size_t arg_count) {
  require(exit.status == 0 || exit.status == 2);
  require(exit.to_stderr == (exit.status == 2));
  require(!exit.text.empty() && exit.text.back() == '\n');
  // Values are shown lossily, so every message is UTF-8 even for bytes that are not.
  require(cli::is_utf8(exit.text));
  if (exit.status == 2 && arg_count > 1) {
    require(exit.text.starts_with("error: "));
    require(exit.text.ends_with("\n\nFor more information, try '--help'.\n"));
  }
}

/// What the readers accept reads back the same from the text written for it
/// (the service unit writes playback values with number_text).
void check_readers(const std::string& word) {
  if (auto v = cli::read_u64(word)) require(cli::read_u64(std::to_string(*v)) == *v);
  if (auto v = cli::read_u32(word)) require(cli::read_u32(std::to_string(*v)) == *v);
  if (auto v = cli::read_f64(word)) {
    auto again = cli::read_f64(number_text(*v));
    require(again.has_value() && (std::isnan(*v) ? std::isnan(*again) : *again == *v));
  }
  if (auto v = cli::read_f32(word)) {
    auto again = cli::read_f32(number_text(*v));
    require(again.has_value() && (std::isnan(*v) ? std::isnan(*again) : *again == *v));
  }
}

void check_overrides(const ShowArgs& args) {
  for (const std::string& arg : args.targets) {
    auto parts = split_override(arg, "--target");
    if (!parts) continue;
    require(!parts->reference.empty());
    // Strict dotted-decimal has one spelling per address.
    if (auto ip = parse_ipv4(trim(parts->value))) require(ip->to_string() == trim(parts->value));
  }
  for (const std::string& arg : args.protocols) {
    if (auto parts = split_override(arg, "--protocol")) {
      auto choice = parse_protocol_value(parts->value);
      if (choice && choice->mode) require(choice->protocol == dmxshow::Protocol::Sacn);
    }
  }
  for (const std::string& arg : args.priorities) {
    if (auto parts = split_override(arg, "--priority")) {
      if (auto priority = parse_priority_value(parts->value, arg)) require(*priority <= 200);
    }
  }

  std::vector<dmxshow::LiveSurface> live = surfaces();
  if (!apply_cli_overrides(live, args)) return;
  for (const dmxshow::LiveSurface& s : live) require(s.sacnPriority <= 200);
  const OutputPlan plan = build_output_plan(universe_table(), live);
  require(plan.surfaces.size() == live.size());
  for (const Route& route : plan.routes) {
    require(route.surface < live.size());
    require(!plan.surfaces[route.surface].problem.has_value());
  }
}

void check_playback(const PlaybackArgs& args) {
  if (args.window) {
    if (auto window = parse_play_window(*args.window)) {
      require(window->start != window->end);
      auto again = parse_play_window(window->fmt());
      require(again.has_value() && *again == *window);
    }
  }
  auto settings = resolve_playback_settings(args, show_meta());
  if (!settings) return;
  require(settings->speed > 0 && settings->speed <= 16);
  require(settings->master >= 0 && settings->master <= 1);
  require(settings->start_frame < show_meta().frameCount);
  require(!settings->loops || *settings->loops >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"vesk-player"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(word));

  for (std::size_t i = 1; i < args.size(); ++i) check_readers(args[i]);

  const CliParse parsed = parse_cli(args);
  if (const auto* exit = std::get_if<CliExit>(&parsed)) {
    check_exit(*exit, args.size());
    return 0;
  }
  const Cli& cli = std::get<Cli>(parsed);
  require(log_level_number(cli.log_level) >= 1 && log_level_number(cli.log_level) <= 5);
  std::visit(
      [](const auto& command) {
        if constexpr (requires { command.show_args; }) check_overrides(command.show_args);
        if constexpr (requires { command.playback_args; }) check_playback(command.playback_args);
      },
      cli.command);
  return 0;
}
