#include "play.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/clock.hpp"
#include "engine/engine.hpp"
#include "load.hpp"
#include "log.hpp"
#include "net.hpp"
#include "settings.hpp"
#include "signals.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

/// How often the watch loop looks at the engine.
constexpr std::chrono::milliseconds WATCH_PASS{100};
/// Longer intervals would overflow the monotonic clock's deadline long before
/// the first line was due; they count as no status lines.
constexpr double MAX_STATUS_INTERVAL_S = 4e9;

/// Waits for the engine to finish or its thread to end, logging status lines
/// and following the bind address.
void watch(EngineHandle& handle, std::optional<std::chrono::nanoseconds> interval,
           std::uint32_t frame_count, BindWatch& bind_watch) {
  std::optional<MonoTime> deadline;
  if (interval) deadline = std::chrono::steady_clock::now() + *interval;
  for (;;) {
    if (handle.is_finished()) return;
    sleep_until_monotonic(std::chrono::steady_clock::now() + WATCH_PASS);
    if (handle.status->state() == EngineState::Finished) return;
    const MonoTime now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      LOG_INFO(log::TARGET_MAIN, "{}", status_line(*handle.status, frame_count));
      *deadline += *interval;  // whole intervals from the first: no drift
    }
    bind_watch.step(*handle.status, handle.commands, now);
  }
}

}  // namespace

std::optional<Ipv4> BindWatch::step(const EngineStatus& status, const CommandSender& commands,
                                    MonoTime now) {
  const std::optional<MonoTime> since = status.unreachable_since();
  if (!since || now - *since < REBIND_AFTER) return std::nullopt;
  if (last_try_ && now - *last_try_ < REBIND_AFTER) return std::nullopt;
  last_try_ = now;
  const Ipv4 bound = status.bound_address();
  std::optional<Ipv4> fresh;
  if (source_.kind == BindSource::Kind::Address) {
    // The address stays; one the engine has not taken up yet (a pick it is
    // still applying, or one it could not bind) is not overruled here.
    if (kept_ && *kept_ == bound) fresh = bound;
  } else {
    const std::vector<LocalInterface> interfaces = list_();
    fresh = resettle_bind(source_, surfaces_, interfaces);
    // The named interface is gone or has no address, but the address in
    // effect is back on another (an adapter that returns under a new name):
    // a fresh socket there reaches it, as for an address given as such.
    if (source_.kind == BindSource::Kind::Interface && (!fresh || fresh->is_unspecified()) &&
        status.interface_lost() &&
        std::any_of(interfaces.begin(), interfaces.end(),
                    [&](const LocalInterface& i) { return i.address == bound; }))
      fresh = bound;
  }
  // Nothing to bind to; a socket bound to no address holds no interface either.
  if (!fresh || fresh->is_unspecified()) return std::nullopt;
  // The same address helps only a socket whose interface was deleted and made
  // again: a missing route or address stays missing.
  if (*fresh == bound && !status.interface_lost()) return std::nullopt;
  LOG_INFO(log::TARGET_MAIN, "sends from {} keep failing; rebinding to {}",
           bound.is_unspecified() ? std::string("any interface") : bound.to_string(),
           fresh->to_string());
  (void)commands.send(EngineCommand::rebind(*fresh));
  return fresh;
}

std::optional<std::chrono::nanoseconds> status_interval(double seconds) {
  if (!(seconds > 0) || !(seconds <= MAX_STATUS_INTERVAL_S)) return std::nullopt;
  // Below a nanosecond still means "a line on every pass".
  return std::max(std::chrono::nanoseconds(std::llround(seconds * 1e9)), std::chrono::nanoseconds(1));
}

std::string status_line(const EngineStatus& status, std::uint32_t frame_count) {
  return fmt::format("{} frame {}/{} loop {} | {} pkt/s, {} packets, {} dropped frames, {} send errors",
                     state_text(status.state()), status.frame.load(), frame_count,
                     status.loops_completed.load(), status.packets_per_second.load(),
                     status.packets_sent.load(), status.frames_skipped.load(),
                     status.send_errors.load());
}

Status run_play(const ShowArgs& show_args, const PlaybackArgs& playback_args) {
  Result<LoadedShow> loaded = load_show(show_args, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const dmxshow::ShowMeta& show = loaded->bundle.manifest.show;
  Result<PlaybackSettings> settings = resolve_playback_settings(playback_args, show);
  if (!settings) return std::unexpected(std::move(settings.error()));

  Result<UdpSocket> socket = open_output_socket(loaded->bind);
  if (!socket) return std::unexpected(std::move(socket.error()));

  LOG_INFO(log::TARGET_MAIN, "output on {}; {} routed universes",
           loaded->bind ? loaded->bind->to_string() : std::string("any interface"),
           loaded->plan.routes.size());
  if (settings->window) LOG_INFO(log::TARGET_MAIN, "play window {} (local time)", settings->window->fmt());

  if (!loaded->frames) {
    std::fputs("frames loaded for playback\n", stderr);
    std::abort();
  }
  const std::uint32_t frame_count = show.frameCount;
  BindWatch bind_watch(loaded->bind_source, loaded->plan.surfaces, list_interfaces);
  bind_watch.keep(loaded->bind);
  EngineHandle handle = start_engine(std::move(loaded->frames), std::move(loaded->plan), *settings,
                                     std::move(*socket));

  if (Status installed = install_shutdown_handler(handle.commands); !installed)
    return std::unexpected(context_shutdown_handler(std::move(installed.error())));

  (void)handle.commands.send(EngineCommand::start());
  watch(handle, status_interval(playback_args.status_interval), frame_count, bind_watch);

  (void)handle.commands.send(EngineCommand::quit());
  if (handle.thread) {
    handle.thread->join();
    handle.thread.reset();
  }
  LOG_INFO(log::TARGET_MAIN, "player exited cleanly");
  return {};
}

}  // namespace vesk
