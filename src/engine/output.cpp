/*
 * Turns frames into packets on the wire and reports the results. output_tick makes the next frame
 * current, enforces the loop limit, dims by the master into the dim buffers and calls
 * send_universe for each route. send_universe builds the packet in the engine's reused buffer,
 * sends it, and updates the counters and per-route failure record. publish_route_failures copies
 * that record to the status once per pass. engine.sequence advances once per pass, and
 * sent_since_blackout decides whether send_stop_bursts sends anything.
 */
#include "engine/output.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "log.hpp"

namespace vesk {
namespace {

/// Universe `slot` of a block of 512-byte buffers, when the block holds it.
const std::uint8_t* universe_at(std::span<const std::uint8_t> block, std::size_t slot) {
  // Example: a 1024-byte block holds slots 0 and 1. Slot 2 gives null, and that route is skipped.
  if (slot >= block.size() / DMX_CHANNELS) return nullptr;
  return block.data() + slot * DMX_CHANNELS;
}

}  // namespace

bool output_tick(Engine& engine, bool send) {
  EngineStatus& status = *engine.status;
  std::uint32_t frame = 0;
  bool advanced = false;
  // The seek target is start_frame clamped to the last frame. Example: 100 frames and a start of
  // 250 seek to 99. A restart frame never counts as a loop, because advanced stays false.
  if (engine.restart) {
    engine.restart = false;
    std::uint32_t target = std::min(engine.settings.start_frame,
                                    engine.info.frame_count == 0 ? 0 : engine.info.frame_count - 1);
    auto seeked = engine.frames->seek(target);
    // A failed seek stops playback with three bursts that are not stream-terminated. Returning
    // true tells frame_step that playback ended.
    if (!seeked) {
      report_engine_error(engine, "frame decode failed: " + seeked.error().message());
      engine.playing = false;
      send_stop_bursts(engine, false);
      status.set_state(EngineState::Stopped);
      return true;
    }
    frame = target;
  } else {
    auto next = engine.frames->next();
    if (!next) {
      report_engine_error(engine, "frame decode failed: " + next.error().message());
      engine.playing = false;
      send_stop_bursts(engine, false);
      status.set_state(EngineState::Stopped);
      return true;
    }
    frame = *next;
    advanced = true;
  }

  // A loop is counted each time next() lands on loop_start. Example: with loops set to 2, the
  // second arrival finishes the show with six bursts.
  if (advanced && frame == engine.info.loop_start) {
    std::uint64_t loops = status.loops_completed.fetch_add(1) + 1;
    if (engine.settings.loops && loops >= *engine.settings.loops) {
      LOG_INFO(log::TARGET_ENGINE, "completed {} loops; finishing", loops);
      send_stop_bursts(engine, true);
      engine.playing = false;
      status.set_state(EngineState::Finished);
      return true;
    }
  }
  status.frame.store(frame, std::memory_order_relaxed);
  // A skipped frame updates the shown frame but sends nothing and keeps the sequence number.
  if (!send) return false;

  std::span<const std::uint8_t> source = engine.frames->current();
  if (engine.settings.master < 1.0f) {
    std::uint32_t level = master_level(engine.settings.master);
    // Only universes held by both the frame and the dim buffers are dimmed. The span shrinks to
    // that count, so universe_at skips routes beyond it.
    std::size_t count = std::min(source.size(), engine.dim_buffers.size()) / DMX_CHANNELS;
    for (std::size_t i = 0; i < count; ++i) {
      dim_universe(source.data() + i * DMX_CHANNELS, engine.dim_buffers.data() + i * DMX_CHANNELS,
                   level);
    }
    source = std::span<const std::uint8_t>(engine.dim_buffers.data(), count * DMX_CHANNELS);
  }

  bool any_sent = false;
  for (std::size_t r = 0; r < engine.plan.routes.size(); ++r) {
    const Route& route = engine.plan.routes[r];
    const std::uint8_t* values = universe_at(source, route.slot);
    if (values == nullptr) continue;
    if (send_universe(engine, route.destination, route.universe, engine.sequence,
                      DmxData(values, DMX_CHANNELS), false, route.surface, r)) {
      any_sent = true;
    }
  }
  // Set only when some packet was taken by the system, so a later stop has zeros to send.
  if (any_sent) engine.sent_since_blackout = true;
  publish_route_failures(engine);
  engine.sequence = next_sequence(engine.sequence);
  return false;
}

void publish_route_failures(Engine& engine) {
  RouteFailures& failures = engine.route_failures;
  if (!failures.take_change()) return;
  engine.status->set_unreachable_since(failures.earliest());
  engine.status->set_interface_lost(failures.interface_lost());
}

// The packet arrays live in the engine and are overwritten on every call.
bool send_universe(Engine& engine, const Destination& destination, std::uint16_t universe,
                   std::uint8_t sequence, DmxData data, bool terminated, std::size_t surface,
                   std::size_t route) {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (const auto* sacn = std::get_if<Destination::Sacn>(&destination.value)) {
    fill_e131(engine.e131_packet, engine.cid, sacn->priority, sequence, terminated, universe, data);
    bytes = engine.e131_packet.data();
    size = engine.e131_packet.size();
  } else {
    // Returns without touching any counter or failure record.
    if (terminated) return false;
    fill_artdmx(engine.artdmx_packet, sequence, universe, data);
    bytes = engine.artdmx_packet.data();
    size = engine.artdmx_packet.size();
  }

  sockaddr_in to = to_sockaddr(destination.addr());
  ssize_t sent = ::sendto(engine.socket.fd(), bytes, size, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EngineStatus& status = *engine.status;
  if (sent >= 0) {
    status.packets_sent.fetch_add(1, std::memory_order_relaxed);
    ++engine.rate_packets;
    status.mark_sent(surface, engine.clock->now());
    // A route's failure is cleared only when some failure is on record.
    if (engine.route_failures.any()) engine.route_failures.succeeded(route);
    return true;
  }
  int err = errno;
  status.send_errors.fetch_add(1, std::memory_order_relaxed);
  // Counted as a send error but neither logged nor recorded against the route.
  if (err == EAGAIN || err == EWOULDBLOCK) return false;  // full send buffer: drop silently
  // What a socket whose address or interface went away gives; the watch
  // rebinds on it.
  if (RouteFailures::counts(err)) engine.route_failures.failed(route, engine.clock->now(), err);
  report_engine_error(engine, "send to " + destination.addr().to_string() +
                                  " failed: " + os_error_text(err));
  return false;
}

void send_stop_bursts(Engine& engine, bool terminate) {
  // Pacing is cleared even when nothing needs blacking out.
  engine.pacing.reset();
  if (!engine.sent_since_blackout) return;
  // Example with terminate: bursts 1 to 3 are plain zeros and 4 to 6 are stream-terminated.
  // Art-Net routes get only the first three. Each burst, the last included, is followed by
  // BURST_GAP, so a terminating blackout blocks for about 48 ms.
  int bursts = terminate ? 6 : 3;
  for (int b = 1; b <= bursts; ++b) {
    for (std::size_t r = 0; r < engine.plan.routes.size(); ++r) {
      const Route& route = engine.plan.routes[r];
      send_universe(engine, route.destination, route.universe, engine.sequence, zero_universe(),
                    b >= 4, route.surface, r);
    }
    publish_route_failures(engine);
    engine.sequence = next_sequence(engine.sequence);
    engine.clock->sleep_until(engine.clock->now() + BURST_GAP);
  }
  engine.sent_since_blackout = false;
}

void report_engine_error(Engine& engine, std::string message) {
  MonoTime now = engine.clock->now();
  // Example: errors at 0 s, 2 s and 6 s are logged at 0 s and 6 s only, but each one becomes the
  // last error.
  if (!engine.last_error_log || now - *engine.last_error_log >= ERROR_LOG_GAP) {
    LOG_ERROR(log::TARGET_ENGINE, "{}", message);
    engine.last_error_log = now;
  }
  engine.status->set_last_error(std::move(message));
}

}  // namespace vesk
