#include "tui/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/engine.hpp"
#include "load.hpp"
#include "log.hpp"
#include "net.hpp"
#include "play.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "tui/app.hpp"
#include "tui/terminal.hpp"

namespace vesk {
namespace {

/// How long one pass waits for a key: the screen refreshes at least this often.
constexpr std::chrono::milliseconds KEY_WAIT{100};

/// Draws, waits for a key and applies it until the operator quits or the
/// engine ends; follows the bind source as `play` does until the operator
/// picks an interface, then keeps the pick, renewing the output socket when
/// its sends keep failing.
Status event_loop(Terminal& terminal, TuiApp& app, BindWatch& bind_watch) {
  for (;;) {
    if (Status drawn = terminal.draw(app); !drawn)
      return std::unexpected(std::move(drawn.error()).context("terminal draw failed"));
    Result<std::optional<Key>> key = terminal.poll_key(KEY_WAIT);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) {
      app.handle_key(**key);
      if (app.picked) {
        bind_watch.keep_only();
      } else {
        bind_watch.aim(app.output_plan.surfaces);  // an edited target changes the automatic choice
      }
    }
    bind_watch.keep(app.bind_address);
    const std::optional<Ipv4> rebound = bind_watch.step(
        *app.engine_handle.status, app.engine_handle.commands, std::chrono::steady_clock::now());
    // The header shows, and `s` saves, the address in effect.
    if (rebound) app.bind_address = rebound;
    if (app.quit || app.engine_handle.is_finished()) return {};
  }
}

}  // namespace

Status run_tui(const cmd::Tui& command) {
  Result<LoadedShow> loaded = load_show(command.show_args, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Result<PlaybackSettings> settings =
      resolve_playback_settings(command.playback_args, loaded->bundle.manifest.show);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!loaded->frames) {
    std::fputs("frames loaded for playback\n", stderr);
    std::abort();
  }
  std::unique_ptr<dmxshow::FrameSource> frames = std::move(loaded->frames);

  Result<UdpSocket> socket = open_output_socket(loaded->bind);
  if (!socket) return std::unexpected(std::move(socket.error()));

  // The engine plays its own copy; the UI keeps the loaded plan for its table.
  EngineHandle handle =
      start_engine(std::move(frames), OutputPlan(loaded->plan), *settings, std::move(*socket));

  auto sink = std::make_shared<log::LogSink>();
  log::Logger::instance().attach(sink);
  // Without the handler the UI still runs; only outside signals lose their blackout.
  (void)install_shutdown_handler(handle.commands);

  BindWatch bind_watch(loaded->bind_source, loaded->plan.surfaces, list_interfaces);
  TuiApp app(*settings, std::move(handle), std::move(loaded->bundle), std::move(loaded->surfaces),
             std::move(loaded->plan), std::move(loaded->interfaces), sink, loaded->bind, list_interfaces);
  if (command.autostart) (void)app.engine_handle.commands.send(EngineCommand::start());

  Result<std::unique_ptr<Terminal>> terminal = Terminal::open();
  Status outcome =
      terminal ? event_loop(**terminal, app, bind_watch) : std::unexpected(std::move(terminal.error()));

  if (terminal) (*terminal)->restore();
  log::Logger::instance().detach();
  (void)app.engine_handle.commands.send(EngineCommand::quit());
  if (app.engine_handle.thread) {
    app.engine_handle.thread->join();
    app.engine_handle.thread.reset();
  }
  if (terminal) terminal->reset();
  return outcome;
}

}  // namespace vesk
