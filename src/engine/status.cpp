/*
 * Implements the engine's shared status: the state byte, counters and master level travel as
 * atomics, while the error text and the per-surface send times each sit behind their own mutex and
 * leave only as copies. Replacements are built outside the lock and swapped in, so the old
 * contents are destroyed after the lock is released.
 */
#include "engine/status.hpp"

#include <utility>

namespace vesk {

std::string_view state_text(EngineState state) {
  switch (state) {
    case EngineState::Stopped: return "STOPPED";
    case EngineState::Playing: return "PLAYING";
    case EngineState::Dark: return "DARK (outside window)";
    case EngineState::Finished: return "FINISHED";
  }
  // Reached only when `state` holds a value outside the four enumerators; such a value reads as
  // STOPPED.
  return "STOPPED";
}

EngineStatus::EngineStatus(std::size_t surface_count, float master)
    : master_bits_(std::bit_cast<std::uint32_t>(master)), last_send_(surface_count) {}

EngineState EngineStatus::state() const {
  std::uint8_t raw = state_.load();
  // A byte above 3 names no EngineState, so it reads as Stopped rather than being cast into an
  // unnamed value.
  return raw > 3 ? EngineState::Stopped : static_cast<EngineState>(raw);
}

void EngineStatus::set_state(EngineState state) { state_.store(static_cast<std::uint8_t>(state)); }

std::optional<std::string> EngineStatus::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void EngineStatus::set_last_error(std::string message) {
  std::optional<std::string> old(std::move(message));
  {
    std::lock_guard lock(error_mutex_);
    std::swap(last_error_, old);
  }
  // The previous text is freed here, outside the lock.
}

std::vector<std::optional<MonoTime>> EngineStatus::last_send() const {
  std::lock_guard lock(send_mutex_);
  return last_send_;
}

void EngineStatus::mark_sent(std::size_t index, MonoTime when) {
  std::lock_guard lock(send_mutex_);
  if (index < last_send_.size()) last_send_[index] = when;
}

void EngineStatus::reset_last_send(std::size_t surface_count) {
  // The fresh list is allocated before taking the lock, so readers of last_send never wait on the
  // allocation.
  std::vector<std::optional<MonoTime>> fresh(surface_count);
  {
    std::lock_guard lock(send_mutex_);
    std::swap(last_send_, fresh);
  }
}

}  // namespace vesk
