#pragma once
// What the engine publishes about itself: written by the engine thread only,
// read by the play loop and the terminal UI.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace vesk {

/// A point on the monotonic clock (steady_clock is CLOCK_MONOTONIC on Linux).
using MonoTime = std::chrono::steady_clock::time_point;

/// What the engine is doing; one byte in the status.
enum class EngineState : std::uint8_t { Stopped = 0, Playing = 1, Dark = 2, Finished = 3 };

/// "STOPPED", "PLAYING", "DARK (outside window)" or "FINISHED".
std::string_view state_text(EngineState state);

/// The engine's shared status. Every counter is one atomic value; the last
/// error and the per-surface send times each sit behind their own mutex, held
/// only to store or copy them.
class EngineStatus {
 public:
  EngineStatus(std::size_t surface_count, float master);

  std::atomic<std::uint64_t> loops_completed{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> send_errors{0};
  std::atomic<std::uint32_t> frame{0};
  std::atomic<std::uint32_t> packets_per_second{0};

  /// The state; a stored value above 3 reads as Stopped.
  EngineState state() const;
  void set_state(EngineState state);
  /// The master level in effect (0..1).
  float master() const { return std::bit_cast<float>(master_bits_.load(std::memory_order_relaxed)); }
  void set_master(float level) {
    master_bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed);
  }

  /// The earliest first failure among the routes whose sends keep failing for
  /// want of a route, of the bound address or of the multicast interface
  /// ("network unreachable", "cannot assign requested address", "no such
  /// device"); a route leaves the record when one of its own sends goes
  /// through. Absent when no route is failing, after a rebind or a new plan.
  std::optional<MonoTime> unreachable_since() const {
    std::int64_t ns = unreachable_since_ns_.load(std::memory_order_relaxed);
    if (ns == NOT_FAILING) return std::nullopt;
    return MonoTime(std::chrono::nanoseconds(ns));
  }
  void set_unreachable_since(std::optional<MonoTime> since) {
    unreachable_since_ns_.store(since ? since->time_since_epoch().count() : NOT_FAILING,
                                std::memory_order_relaxed);
  }
  /// Whether a failing route's latest error was "no such device": the socket
  /// holds a multicast interface that has gone, which only a fresh socket cures.
  bool interface_lost() const { return interface_lost_.load(std::memory_order_relaxed); }
  void set_interface_lost(bool lost) { interface_lost_.store(lost, std::memory_order_relaxed); }
  /// The address the output socket is bound to; 0.0.0.0 for any.
  Ipv4 bound_address() const { return Ipv4::from_u32(bound_address_.load(std::memory_order_relaxed)); }
  void set_bound_address(Ipv4 address) { bound_address_.store(address.to_u32(), std::memory_order_relaxed); }

  /// A copy of the newest engine error, if any.
  std::optional<std::string> last_error() const;
  /// Replaces the stored error text.
  void set_last_error(std::string message);

  /// A copy of the last successful send time of every plan surface.
  std::vector<std::optional<MonoTime>> last_send() const;
  /// Notes a successful send to surface `index`; an index outside the list is ignored.
  void mark_sent(std::size_t index, MonoTime when);
  /// A fresh list of `surface_count` absent times (a new plan).
  void reset_last_send(std::size_t surface_count);

 private:
  static constexpr std::int64_t NOT_FAILING = std::numeric_limits<std::int64_t>::min();

  std::atomic<std::uint32_t> master_bits_;
  std::atomic<std::int64_t> unreachable_since_ns_{NOT_FAILING};
  std::atomic<bool> interface_lost_{false};
  std::atomic<std::uint32_t> bound_address_{0};
  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(EngineState::Stopped)};
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex send_mutex_;
  std::vector<std::optional<MonoTime>> last_send_;
};

}  // namespace vesk
