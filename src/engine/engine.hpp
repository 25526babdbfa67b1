#pragma once
// The playback engine: a thread that plays the show under six commands, keeps
// to the play window, paces frames and publishes its status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "engine/record.hpp"

namespace vesk {

/// Commands are waited for at most this long while the engine is not playing.
inline constexpr std::chrono::milliseconds COMMAND_WAIT{100};
/// While playing, the engine sleeps at most this long before it looks at its
/// command queue again, however long the frame period.
inline constexpr std::chrono::milliseconds LONGEST_SLEEP{50};

/// The engine thread, joinable, with a flag it raises as it ends.
class EngineThread {
 public:
  EngineThread(std::thread thread, std::shared_ptr<std::atomic<bool>> done)
      : thread_(std::move(thread)), done_(std::move(done)) {}
  /// Whether the thread has finished running.
  bool is_finished() const { return done_->load(); }
  /// Waits for the thread to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

/// The running engine as its starter holds it. Dropping it sends Quit and waits
/// for the thread.
class EngineHandle {
 public:
  EngineHandle(CommandSender sender, std::shared_ptr<EngineStatus> shared_status,
               std::optional<EngineThread> join_handle)
      : commands(std::move(sender)), status(std::move(shared_status)), thread(std::move(join_handle)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle();

  /// Whether the engine thread has ended; true when the join handle was taken.
  bool is_finished() const { return !thread || thread->is_finished(); }

  CommandSender commands;
  std::shared_ptr<EngineStatus> status;
  std::optional<EngineThread> thread;
};

/// An engine record ready to run, with the other end of its queue; what
/// start_engine hands to the thread (tests drive it directly).
struct PreparedEngine {
  std::unique_ptr<Engine> engine;
  CommandSender commands;
  std::shared_ptr<EngineStatus> status;
};

/// Builds the engine record: queue, status, dim buffers, a fresh CID, the rate window.
PreparedEngine prepare_engine(std::unique_ptr<dmxshow::FrameSource> frames, OutputPlan plan,
                              PlaybackSettings settings, UdpSocket socket,
                              std::shared_ptr<EngineClock> clock = system_clock());

/// Moves everything into a new thread "dmx-playback" that runs run_engine. The
/// engine starts Stopped and sends nothing until Start.
EngineHandle start_engine(std::unique_ptr<dmxshow::FrameSource> frames, OutputPlan plan,
                          PlaybackSettings settings, UdpSocket socket,
                          std::shared_ptr<EngineClock> clock = system_clock());

/// The engine thread's body; returns after Quit or once every sender is gone.
void run_engine(std::unique_ptr<Engine> engine);

// The steps of the engine loop, exposed for tests.

/// Applies one command. True for Quit: the engine must end.
bool apply_command(Engine& engine, EngineCommand& command);
inline bool apply_command(Engine& engine, EngineCommand&& command) { return apply_command(engine, command); }
/// The play window step: true when a frame is due to be played; false while
/// dark (zeros refreshed at most once a second).
bool window_step(Engine& engine);
/// Pacing, skip-ahead and sending the frame. Returns without sending when a
/// command arrives while it waits for the frame's due time; the frame keeps
/// its schedule and is sent by a later call.
void frame_step(Engine& engine);
/// The packet-rate sample, once at least a whole second has passed since the
/// last one; taken whatever the engine is doing, so the rate falls to 0 when
/// nothing goes out.
void rate_step(Engine& engine);

// Pure arithmetic of the frame clock.

/// One frame period: 1 / (max(speed, 0.01) x max(fps, 1)) s, to the nearest nanosecond.
std::chrono::nanoseconds frame_period(double speed, std::uint16_t fps);
/// epoch + frames x period, to the nearest nanosecond.
MonoTime due_time(const Pacing& pacing);
/// floor(lag / period), saturated.
std::uint64_t skip_count(std::chrono::nanoseconds lag, std::chrono::nanoseconds period);
/// packets / elapsed seconds, rounded half away from zero, saturated to u32.
std::uint32_t packet_rate(std::uint64_t packets, std::chrono::nanoseconds elapsed);

/// A random version-4 UUID from the system's random source; aborts when it fails.
Cid random_cid();

}  // namespace vesk
