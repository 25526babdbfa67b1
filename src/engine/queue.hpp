#pragma once
// An unbounded queue with many senders and one receiver. Senders never wait;
// once the receiver is gone every send is refused (and its value dropped), and
// the receiver sees when every sender is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk {

namespace detail {
/// The state a queue's two ends share.
template <class T>
struct QueueShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

/// What a receive came to.
enum class RecvStatus { Received, Empty, TimedOut, Disconnected };

/// The sending end; copies are further senders of the same queue.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  /// Queues `value` without waiting. False (the value dropped) once the receiver is gone.
  bool send(T value) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

/// The one receiving end. Dropping it makes every later send fail and drops
/// whatever was still queued.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
    }
  }

  /// Takes a value into `out` without waiting: Received, Empty or Disconnected
  /// (empty and no sender left).
  RecvStatus try_receive(T& out) {
    std::lock_guard lock(shared_->mutex);
    return take_locked(out);
  }

  /// Whether a value waits to be taken; never waits itself.
  bool has_pending() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->items.empty();
  }

  /// Waits up to `timeout` for a value: Received (in `out`), TimedOut or Disconnected.
  RecvStatus receive_for(std::chrono::nanoseconds timeout, T& out) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_until(lock, deadline,
                              [&] { return !shared_->items.empty() || shared_->senders == 0; });
    RecvStatus status = take_locked(out);
    return status == RecvStatus::Empty ? RecvStatus::TimedOut : status;
  }

 private:
  RecvStatus take_locked(T& out) {
    if (!shared_->items.empty()) {
      out = std::move(shared_->items.front());
      shared_->items.pop_front();
      return RecvStatus::Received;
    }
    return shared_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

/// A new queue: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto shared = std::make_shared<detail::QueueShared<T>>();
  Sender<T> sender(shared);
  return {std::move(sender), Receiver<T>(std::move(shared))};
}

}  // namespace vesk
