// The program's entry: parse the command line, install the logger, run one
// subcommand and turn its outcome into the exit status.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app_error.hpp"
#include "cli.hpp"
#include "inspect.hpp"
#include "log.hpp"
#include "play.hpp"
#include "readonly.hpp"
#include "service.hpp"
#include "signals.hpp"
#include "tui/run.hpp"

namespace vesk {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

/// Runs exactly one subcommand; its result is returned unchanged.
Status run(Cli cli) {
  return std::visit(
      Overloaded{
          [](cmd::Tui&& c) -> Status { return run_tui(c); },
          [](cmd::Play&& play) -> Status { return run_play(play.show_args, play.playback_args); },
          [](cmd::Inspect&& c) -> Status { return run_inspect(c); },
          [](cmd::Interfaces&&) -> Status { return print_interfaces(); },
          [](cmd::InstallService&& c) -> Status {
            return install_service(c.show_args, c.playback_args, c.name, c.user);
          },
          [](cmd::InstallReadonly&& c) -> Status { return install_readonly(c.user, c.name); },
          [](cmd::UninstallService&& c) -> Status { return uninstall_service(c.name); },
      },
      std::move(cli.command));
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  using namespace vesk;
  // Before anything is written: a write into a closed pipe then fails with
  // EPIPE. Help, usage errors and log lines are lost and keep their exit
  // status; a report that cannot be written fails its command.
  ignore_broken_pipes();
  std::vector<std::string> args(argv, argv + argc);
  CliParse parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::FILE* out = exit->to_stderr ? stderr : stdout;
    (void)std::fwrite(exit->text.data(), 1, exit->text.size(), out);
    (void)std::fflush(out);
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  log::Logger::instance();
  log::set_max_level(log_level_number(cli.log_level));

  Status result = run(std::move(cli));
  if (result) return 0;
  LOG_ERROR(log::TARGET_MAIN, "{}", result.error().full());
  return 1;
}
