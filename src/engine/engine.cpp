/*
 * Runs the playback thread and the arithmetic of its frame clock. run_engine loops over one pass:
 * take a rate sample, take a command (blocking up to COMMAND_WAIT when not actively playing,
 * polling otherwise), apply it through apply_command and the on_* handlers, then let window_step
 * decide between dark refreshes and play, and let frame_step pace and send the next frame through
 * output_tick. The Engine record belongs to the thread alone; EngineStatus is shared with the
 * handle, which reads it while the thread writes it. prepare_engine builds the record, and
 * start_engine moves it onto a new thread whose end is marked by a shared flag.
 */
#include "engine/engine.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "engine/output.hpp"
#include "log.hpp"

namespace vesk {
namespace {

using std::chrono::nanoseconds;

// Merges the handler lambdas into one visitor, so apply_command can pass a single callable to
// std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

/// Seconds as a double, for the arithmetic the frame clock does in floating point.
double seconds_of(nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

/// A nanosecond count from a double, rounded to nearest and saturated.
nanoseconds saturating_ns(double ns) {
  // The largest int64 becomes 2^63 as a double, so any value strictly below it rounds into range.
  // NaN fails the first test and saturates to the maximum.
  constexpr double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (!(ns < max)) return nanoseconds(std::numeric_limits<std::int64_t>::max());
  if (!(ns > -max)) return nanoseconds(std::numeric_limits<std::int64_t>::min());
  return nanoseconds(std::llround(ns));
}

// A repeated Start changes nothing. Otherwise, clearing pacing makes the next frame_step take a
// fresh epoch, and restart makes the next output_tick seek to the start frame.
void on_start(Engine& e) {
  if (e.playing) return;
  e.playing = true;
  e.pacing.reset();
  e.restart = true;
  e.status->loops_completed.store(0);
  e.status->set_state(EngineState::Playing);
  std::size_t usable = 0;
  // Surfaces with a problem are left out of the count, which is used only for the log line.
  for (const SurfacePlan& s : e.plan.surfaces) if (!s.problem) ++usable;
  LOG_INFO(log::TARGET_ENGINE, "playback started: {} routed universes to {} surfaces",
           e.plan.routes.size(), usable);
}

// A repeated Stop changes nothing. The three bursts are not stream-terminated, so sACN receivers
// keep the source.
void on_stop(Engine& e) {
  if (!e.playing) return;
  e.playing = false;
  send_stop_bursts(e, false);
  e.status->set_state(EngineState::Stopped);
  LOG_INFO(log::TARGET_ENGINE, "playback stopped");
}

// The failure record is sized to the new plan before the plan is moved in, because send_universe
// indexes that record by route position.
void on_set_plan(Engine& e, OutputPlan plan) {
  e.status->reset_last_send(plan.surfaces.size());
  e.route_failures.reset(plan.routes.size());
  publish_route_failures(e);
  e.plan = std::move(plan);
}

void on_set_master(Engine& e, float level) {
  // NaN holds no level at all; treat it as dark rather than as full.
  float clamped = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
  // Kept in settings for output_tick's dimming. For example, 1.5 becomes 1.0 and -0.2 becomes 0.
  e.settings.master = clamped;
  e.status->set_master(clamped);
}

// If opening fails, the error is reported and the old socket stays in use.
void on_rebind(Engine& e, std::optional<Ipv4> address) {
  Result<UdpSocket> opened = open_output_socket(address);
  if (!opened) {
    report_engine_error(e, opened.error().full());
    return;
  }
  e.socket = std::move(*opened);  // the old socket closes here
  // Binding to any interface is published as a default Ipv4.
  e.status->set_bound_address(address.value_or(Ipv4{}));
  e.route_failures.clear();  // a fresh socket starts with a clean record
  publish_route_failures(e);
  LOG_INFO(log::TARGET_ENGINE, "output socket bound to {}",
           address ? address->to_string() : std::string("any interface"));
}

}  // namespace

// The result of sending Quit is ignored, since the thread may already have ended. The join then
// waits for the blackout bursts and the end of run_engine.
EngineHandle::~EngineHandle() {
  (void)commands.send(EngineCommand::quit());
  if (thread) {
    thread->join();
    thread.reset();
  }
}

// For example, speed 1 and 25 fps give 40,000,000 ns. Speed 0 and 25 fps give 4 s. An fps of 0
// counts as 1.
nanoseconds frame_period(double speed, std::uint16_t fps) {
  double s = speed >= 0.01 ? speed : 0.01;  // NaN too
  double f = std::max<double>(fps, 1.0);
  return saturating_ns(1e9 / (s * f));
}

// Computed from the epoch rather than summed frame by frame, so rounding never builds up.
// frame_step rewrites the period on every call, so a speed change moves frame n to epoch + n × the
// new period. Example: frames 3, period 40 ms gives epoch + 120 ms.
MonoTime due_time(const Pacing& pacing) {
  double ns = static_cast<double>(pacing.frames) * static_cast<double>(pacing.period.count());
  return pacing.epoch + saturating_ns(ns);
}

// Example: a lag of 130 ms with a period of 40 ms gives floor(3.25) = 3. A negative lag or NaN
// gives 0.
std::uint64_t skip_count(nanoseconds lag, nanoseconds period) {
  double n = std::floor(seconds_of(lag) / seconds_of(period));
  if (!(n > 0)) return 0;
  if (n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

// Example: 1500 packets in 1.2 s gives 1250. Zero packets over zero time is NaN and gives 0.
std::uint32_t packet_rate(std::uint64_t packets, nanoseconds elapsed) {
  double rate = std::round(static_cast<double>(packets) / seconds_of(elapsed));
  if (!(rate > 0)) return 0;
  if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);
}

// getrandom can return fewer bytes than asked or be interrupted, so it is called until all 16
// bytes are filled.
Cid random_cid() {
  Cid cid{};
  std::size_t got = 0;
  while (got < cid.size()) {
    ssize_t n = getrandom(cid.data() + got, cid.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system's random source failed: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0F) | 0x40);  // version 4
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return cid;
}

// Quit sends six bursts, the last three stream-terminated, before reporting that the loop must
// end. Every other command returns false.
bool apply_command(Engine& e, EngineCommand& command) {
  return std::visit(
      Overloaded{
          [&](EngineCommand::Start&) { on_start(e); return false; },
          [&](EngineCommand::Stop&) { on_stop(e); return false; },
          [&](EngineCommand::SetPlan& c) { on_set_plan(e, std::move(c.plan)); return false; },
          [&](EngineCommand::SetMaster& c) { on_set_master(e, c.level); return false; },
          [&](EngineCommand::Rebind& c) { on_rebind(e, c.address); return false; },
          [&](EngineCommand::Quit&) {
            send_stop_bursts(e, true);
            e.status->set_state(EngineState::Stopped);
            return true;
          },
      },
      command.value);
}

// Without a window every pass may play. Entering the dark state clears pacing and the refresh
// time, so zeros go out at once.
bool window_step(Engine& e) {
  if (!e.settings.window) return true;
  const PlayWindow& window = *e.settings.window;
  if (!window.contains(e.clock->time_of_day())) {
    if (e.status->state() != EngineState::Dark) {
      LOG_INFO(log::TARGET_ENGINE, "outside play window {}; holding fixtures dark", window.fmt());
      e.status->set_state(EngineState::Dark);
      e.pacing.reset();
      e.dark_refresh_at.reset();
    }
    MonoTime now = e.clock->now();
    // run_engine blocks up to COMMAND_WAIT per pass while dark, so this test runs about every 100
    // ms and sends zeros once a second has passed.
    if (!e.dark_refresh_at || now - *e.dark_refresh_at >= std::chrono::seconds(1)) {
      for (std::size_t r = 0; r < e.plan.routes.size(); ++r) {
        const Route& route = e.plan.routes[r];
        send_universe(e, route.destination, route.universe, e.sequence, zero_universe(), false,
                      route.surface, r);
      }
      publish_route_failures(e);
      // One sequence number is shared by all routes in a pass.
      e.sequence = next_sequence(e.sequence);
      e.dark_refresh_at = now;
    }
    return false;
  }
  // When the window reopens, the show restarts from the start frame with the loop count cleared.
  if (e.status->state() == EngineState::Dark) {
    LOG_INFO(log::TARGET_ENGINE, "play window {} opened; starting the show", window.fmt());
    e.pacing.reset();
    e.restart = true;
    e.status->loops_completed.store(0);
    e.status->set_state(EngineState::Playing);
  }
  return true;
}

// The first call after pacing is cleared sets the epoch to now with zero frames, so that frame is
// due at once.
void frame_step(Engine& e) {
  nanoseconds period = frame_period(e.settings.speed, e.info.fps);
  MonoTime now = e.clock->now();
  if (!e.pacing) e.pacing = Pacing{0, now, period};
  e.pacing->period = period;
  MonoTime due = due_time(*e.pacing);

  bool ended = false;
  if (due > now) {
    // Absolute sleeps towards the due time, cut into slices so that a slow
    // frame never keeps a command waiting; the command goes first, and the
    // frame then keeps its due time.
    for (;;) {
      // Example: a due time 200 ms away gives wakes at +50, +100 and +150 ms, then at the due time
      // itself.
      MonoTime wake = due - now > LONGEST_SLEEP ? now + LONGEST_SLEEP : due;
      e.clock->sleep_until(wake);
      // Nothing is counted here, so the next call computes the same due time.
      if (e.commands.has_pending()) return;
      if (wake == due) break;
      now = e.clock->now();
    }
  } else {
    // Example with a 40 ms period and 130 ms of lag: skip_count gives 3, so 2 frames advance
    // unsent. The sent tick makes frames n+3, due 10 ms ago, and the next call sends it at once.
    // Lag over two periods makes skip_count at least 2, so subtracting 1 cannot wrap.
    nanoseconds lag = now - due;
    if (lag > 2 * period) {
      std::uint64_t skip = skip_count(lag, period) - 1;
      for (std::uint64_t i = 0; i < skip && !ended; ++i) ended = output_tick(e, false);
      if (!ended) {
        e.status->frames_skipped.fetch_add(skip, std::memory_order_relaxed);
        // The pacing checks here and below guard against output_tick's blackout path, which clears
        // pacing.
        if (e.pacing) e.pacing->frames += skip;
        LOG_WARN(log::TARGET_ENGINE, "playback fell {:.0f} ms behind; skipped {} frames",
                 seconds_of(lag) * 1000.0, skip);
      }
    }
  }
  // A frame is counted only when its tick did not end playback.
  if (!ended && !output_tick(e, true) && e.pacing) e.pacing->frames += 1;
}

// Example: 1500 packets counted over 1.2 s store 1250, then a new window starts now.
void rate_step(Engine& e) {
  MonoTime now = e.clock->now();
  nanoseconds elapsed = now - e.rate_window_start;
  if (elapsed < std::chrono::seconds(1)) return;
  e.status->packets_per_second.store(packet_rate(e.rate_packets, elapsed), std::memory_order_relaxed);
  e.rate_packets = 0;
  e.rate_window_start = now;
}

void run_engine(std::unique_ptr<Engine> engine) {
  Engine& e = *engine;
  EngineCommand command;
  for (;;) {
    rate_step(e);
    // While dark, playing stays true but the state is not Playing, so the loop blocks on the queue
    // instead of polling.
    bool waiting = !(e.playing && e.status->state() == EngineState::Playing);
    RecvStatus got = waiting ? e.commands.receive_for(COMMAND_WAIT, command)
                             : e.commands.try_receive(command);
    switch (got) {
      case RecvStatus::Received: {
        bool quit = apply_command(e, command);
        command = EngineCommand{};  // release a received plan now, not at the next command
        if (quit) return;           // the engine (and its socket) go here
        continue;
      }
      case RecvStatus::Empty:
        break;
      case RecvStatus::TimedOut:
        // A timeout while stopped just waits again. A timeout while dark falls through to the
        // window step.
        if (!e.playing) continue;
        break;
      // With every sender gone, a waiting engine blacks out with termination and ends. A playing
      // engine keeps playing.
      case RecvStatus::Disconnected:
        if (!waiting) break;  // still playing: nobody can stop us, but nothing is lost either
        send_stop_bursts(e, true);
        return;
    }
    if (!window_step(e)) continue;
    frame_step(e);
  }
}

// Order matters: info is read before frames is moved, the local address before socket is moved,
// and the rate window starts on the clock once it is in the record. The dim buffers hold
// universe_count × 512 bytes.
PreparedEngine prepare_engine(std::unique_ptr<dmxshow::FrameSource> frames, OutputPlan plan,
                              PlaybackSettings settings, UdpSocket socket,
                              std::shared_ptr<EngineClock> clock) {
  auto [sender, receiver] = make_queue<EngineCommand>();
  auto status = std::make_shared<EngineStatus>(plan.surfaces.size(), settings.master);
  auto engine = std::make_unique<Engine>(std::move(receiver));
  engine->info = frames->info();
  engine->dim_buffers.assign(std::size_t{engine->info.universe_count} * DMX_CHANNELS, 0);
  engine->frames = std::move(frames);
  engine->plan = std::move(plan);
  engine->route_failures.reset(engine->plan.routes.size());
  engine->settings = settings;
  status->set_bound_address(socket.local_address());
  engine->socket = std::move(socket);
  engine->cid = random_cid();
  engine->status = status;
  engine->clock = std::move(clock);
  engine->rate_window_start = engine->clock->now();
  return PreparedEngine{std::move(engine), std::move(sender), std::move(status)};
}

// If creating the thread throws, the process aborts, since no handle can be returned.
EngineHandle start_engine(std::unique_ptr<dmxshow::FrameSource> frames, OutputPlan plan,
                          PlaybackSettings settings, UdpSocket socket,
                          std::shared_ptr<EngineClock> clock) {
  PreparedEngine prepared = prepare_engine(std::move(frames), std::move(plan), settings,
                                           std::move(socket), std::move(clock));
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([engine = std::move(prepared.engine), done]() mutable {
      pthread_setname_np(pthread_self(), "dmx-playback");
      // Frames are due on the nanosecond; the default 50 us timer slack would make every
      // wake-up late by up to that much.
      prctl(PR_SET_TIMERSLACK, 1UL);
      run_engine(std::move(engine));
      // Raised only after run_engine returns, which destroys the engine record and its socket.
      done->store(true);
    });
  } catch (const std::system_error& err) {
    std::fprintf(stderr, "spawn playback thread: %s\n", err.what());
    std::abort();
  }
  return EngineHandle(std::move(prepared.commands), std::move(prepared.status),
                      EngineThread(std::move(thread), std::move(done)));
}

}  // namespace vesk
