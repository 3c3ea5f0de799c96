// Multi-producer, single-consumer FIFO channels, bounded or unbounded.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace murmelo::core {

enum class SendStatus { Ok = 1, Full, Closed };

// The outcome of a send. A value that was not sent is handed back, so the caller can log and drop it.
template <class T>
class [[nodiscard]] SendResult {
 public:
  static SendResult sent() { return SendResult(SendStatus::Ok, std::nullopt); }
  static SendResult refused(SendStatus status, T value) { return SendResult(status, std::move(value)); }

  SendStatus status() const { return status_; }
  bool ok() const { return status_ == SendStatus::Ok; }
  explicit operator bool() const { return ok(); }
  // The value that was not sent; only when !ok().
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  SendResult(SendStatus status, std::optional<T> value) : status_(status), value_(std::move(value)) {}

  SendStatus status_;
  std::optional<T> value_;
};

// Empty comes from `try_recv`, Timeout from `recv_until`.
enum class RecvStatus { Ok = 1, Empty, Timeout, Closed };

template <class T>
class [[nodiscard]] RecvResult {
 public:
  static RecvResult received(T value) { return RecvResult(RecvStatus::Ok, std::move(value)); }
  static RecvResult none(RecvStatus status) { return RecvResult(status, std::nullopt); }

  RecvStatus status() const { return status_; }
  bool ok() const { return status_ == RecvStatus::Ok; }
  explicit operator bool() const { return ok(); }
  // The received value; only when ok().
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  RecvResult(RecvStatus status, std::optional<T> value) : status_(status), value_(std::move(value)) {}

  RecvStatus status_;
  std::optional<T> value_;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool is_full() const { return capacity != 0 && queue.size() >= capacity; }
  // No value can arrive any more: the receiver drains what is queued, then sees the end.
  bool ended() const { return closed || senders == 0; }
  bool refuses() const { return closed || !receiver_alive; }

  std::mutex mutex;
  std::condition_variable_any readable;  // a value arrived, or the channel ended
  std::condition_variable_any writable;  // room was freed, or the channel closed
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
}  // namespace detail

// The sending end; copies share the channel. The channel ends for the receiver once every Sender is gone.
template <class T>
class Sender {
 public:
  // A Sender of no channel: every send reports Closed.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks: Ok, Full (bounded channel at capacity) or Closed.
  SendResult<T> try_send(T value) {
    if (!state_) return SendResult<T>::refused(SendStatus::Closed, std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->refuses()) return SendResult<T>::refused(SendStatus::Closed, std::move(value));
      if (state_->is_full()) return SendResult<T>::refused(SendStatus::Full, std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return SendResult<T>::sent();
  }

  // Ok or Closed. On a bounded channel at capacity, blocks until there is room or the channel closes.
  SendResult<T> send(T value) {
    if (!state_) return SendResult<T>::refused(SendStatus::Closed, std::move(value));
    {
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] { return state_->refuses() || !state_->is_full(); });
      if (state_->refuses()) return SendResult<T>::refused(SendStatus::Closed, std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return SendResult<T>::sent();
  }

  // Closes the channel for everyone: sends fail from now on, the receiver drains what is queued.
  void close() {
    if (state_) close_state(*state_);
  }

 private:
  friend class Receiver<T>;
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static void close_state(detail::ChannelState<T>& state) {
    {
      std::lock_guard lock(state.mutex);
      state.closed = true;
    }
    state.readable.notify_all();
    state.writable.notify_all();
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end, one per channel. Dropping it closes the channel and drops what was queued.
template <class T>
class Receiver {
 public:
  // A Receiver of no channel: always Closed.
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks for the next value; nullopt once the channel has ended and is drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->ended(); });
    if (state_->queue.empty()) return std::nullopt;
    return take(lock);
  }

  // The next value, or Timeout when none came by `deadline` on `clock`, or Closed once ended and drained.
  RecvResult<T> recv_until(Clock::Instant deadline, Clock& clock) {
    if (!state_) return RecvResult<T>::none(RecvStatus::Closed);
    std::unique_lock lock(state_->mutex);
    if (!clock.wait_until(lock, state_->readable, deadline,
                          [&] { return !state_->queue.empty() || state_->ended(); })) {
      return RecvResult<T>::none(RecvStatus::Timeout);
    }
    if (state_->queue.empty()) return RecvResult<T>::none(RecvStatus::Closed);
    return RecvResult<T>::received(take(lock));
  }

  // Never blocks: a value, Empty, or Closed once ended and drained.
  RecvResult<T> try_recv() {
    if (!state_) return RecvResult<T>::none(RecvStatus::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->queue.empty()) return RecvResult<T>::received(take(lock));
    return RecvResult<T>::none(state_->ended() ? RecvStatus::Closed : RecvStatus::Empty);
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (state_) Sender<T>::close_state(*state_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Pops the front value (the queue is not empty) and releases the lock.
  T take(std::unique_lock<std::mutex>& lock) {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    if (state_->capacity != 0) state_->writable.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    // Queued values are destroyed outside the lock: their destructors may touch this very channel.
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}
}  // namespace detail

// A channel holding at most `capacity` values; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(std::size_t capacity) {
  return detail::make_channel<T>(std::max<std::size_t>(1, capacity));
}

// A channel without a limit: sends never block.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded() {
  return detail::make_channel<T>(0);
}

}  // namespace murmelo::core
