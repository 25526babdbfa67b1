#pragma once
// The engine's commands and the engine thread's own record.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <dmxshow/frame_source.hpp>

#include "engine/clock.hpp"
#include "engine/packets.hpp"
#include "engine/queue.hpp"
#include "engine/route_failures.hpp"
#include "engine/status.hpp"
#include "net.hpp"
#include "plan.hpp"
#include "settings.hpp"

namespace vesk {

/// A command for the engine thread, sent over its queue.
struct EngineCommand {
  /// Begin playing from the start frame.
  struct Start {};
  /// Stop playing and black out.
  struct Stop {};
  /// Replace the plan.
  struct SetPlan {
    OutputPlan plan;
  };
  /// Change the master level (clamped to 0..1 by the engine).
  struct SetMaster {
    float level = 1.0f;
  };
  /// Reopen the output socket on an address; absent binds any address.
  struct Rebind {
    std::optional<Ipv4> address;
  };
  /// Black out with stream termination and end the thread.
  struct Quit {};

  std::variant<Start, Stop, SetPlan, SetMaster, Rebind, Quit> value;

  static EngineCommand start() { return {Start{}}; }
  static EngineCommand stop() { return {Stop{}}; }
  static EngineCommand set_plan(OutputPlan plan) { return {SetPlan{std::move(plan)}}; }
  static EngineCommand set_master(float level) { return {SetMaster{level}}; }
  static EngineCommand rebind(std::optional<Ipv4> address) { return {Rebind{address}}; }
  static EngineCommand quit() { return {Quit{}}; }
};

using CommandSender = Sender<EngineCommand>;
using CommandReceiver = Receiver<EngineCommand>;

/// Where the frame clock of the current run stands.
struct Pacing {
  std::uint64_t frames = 0;  // frame periods used up since the epoch
  MonoTime epoch{};          // when frame 0 of this run was due
  std::chrono::nanoseconds period{};
};

/// The engine thread's state; nothing else touches it.
struct Engine {
  PlaybackSettings settings;
  CommandReceiver commands;
  OutputPlan plan;
  std::unique_ptr<dmxshow::FrameSource> frames;
  dmxshow::FramesInfo info;
  /// universe_count buffers of 512 bytes, back to back: the dimmed frame.
  std::vector<std::uint8_t> dim_buffers;
  MonoTime rate_window_start{};
  std::optional<MonoTime> dark_refresh_at;
  std::optional<MonoTime> last_error_log;
  std::optional<Pacing> pacing;
  Cid cid{};
  std::uint64_t rate_packets = 0;
  UdpSocket socket;
  /// One entry per plan route, sized with the plan.
  RouteFailures route_failures;
  ArtDmxPacket artdmx_packet{};
  E131Packet e131_packet{};
  bool playing = false;
  bool sent_since_blackout = false;
  bool restart = true;
  std::uint8_t sequence = 1;
  std::shared_ptr<EngineStatus> status;
  std::shared_ptr<EngineClock> clock;

  explicit Engine(CommandReceiver receiver) : commands(std::move(receiver)) {}
};

}  // namespace vesk
