#include "core/clock.h"

#include <algorithm>

#include "core/cancel.h"

namespace murmelo::core {
namespace {

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

 protected:
  bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Instant deadline) override {
    if (deadline == Instant::max()) {
      cv.wait(lock);
      return true;
    }
    return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
};

// Holds the caller's lock and the fake clock's lock as one, so a waiter releases both only once it is
// inside the condition variable's wait: an `advance` between the deadline check and the wait cannot be
// missed. Locking order is always the caller's mutex first.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, std::unique_lock<std::mutex>& inner)
      : outer_(outer), inner_(inner) {}
  void lock() {
    outer_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  std::unique_lock<std::mutex>& inner_;
};

}  // namespace

std::uint64_t uptime_ms() {
  static const Clock::Instant start = Clock::real().now();
  const auto elapsed = Clock::real().now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

bool Clock::sleep_until(Instant deadline, const CancelFlag* cancel) {
  if (cancel == nullptr) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    wait_until(lock, cv, deadline, [] { return false; });
    return true;
  }
  CancelFlag::State& state = *cancel->state_;
  std::unique_lock lock(state.mutex);
  return !wait_until(lock, state.wake, deadline,
                     [&] { return state.cancelled.load(std::memory_order_relaxed); });
}

bool Clock::sleep_for(Duration duration, const CancelFlag* cancel) {
  return sleep_until(now() + duration, cancel);
}

FakeClock::~FakeClock() = default;

Clock::Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::UtcTime FakeClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  utc_ += d;
  // Fired sleepers leave the list here, under the clock's lock, so `sleepers()` drops at once and a sleeper
  // whose deadline is still ahead is provably not woken by this call.
  std::erase_if(sleepers_, [&](Sleeper* s) {
    if (s->deadline > now_) return false;
    s->fired = true;
    s->cv->notify_all();
    return true;
  });
}

void FakeClock::set_utc(UtcTime utc) {
  std::lock_guard lock(mutex_);
  utc_ = utc;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, real_timeout, [&] { return sleepers_.size() >= n; });
}

bool FakeClock::wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          Instant deadline) {
  std::unique_lock own(mutex_);
  if (now_ >= deadline) return false;
  Sleeper self{deadline, &cv, false};
  sleepers_.push_back(&self);
  sleepers_changed_.notify_all();
  BothLocks both(lock, own);
  cv.wait(both);
  if (self.fired) return false;
  // Woken by the caller's own notifier (or spuriously): leave the list before `self` goes away.
  std::erase(sleepers_, &self);
  return true;
}

}  // namespace murmelo::core
