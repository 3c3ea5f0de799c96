// The one clock every timer, deadline and sleep goes through, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace murmelo::core {

class CancelFlag;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  virtual ~Clock() = default;

  // The process's real clock.
  static Clock& real();

  // Monotonic time, for deadlines and intervals.
  virtual Instant now() const = 0;
  // Wall-clock time, for stamps and file names.
  virtual UtcTime utc_now() const = 0;

  // Sleeps until `deadline`; true when the time was reached, false when `cancel` was set first (including
  // before the call).
  bool sleep_until(Instant deadline, const CancelFlag* cancel = nullptr);
  bool sleep_for(Duration duration, const CancelFlag* cancel = nullptr);

  // Waits on `cv` (whose notifier changes the predicate's state under `lock`'s mutex) until `pred` holds or
  // `deadline` passes on this clock. Returns the final value of `pred`.
  template <class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Instant deadline,
                  Predicate pred) {
    while (!pred()) {
      if (!wait_once(lock, cv, deadline)) return pred();
    }
    return true;
  }

 protected:
  // Blocks once on `cv` with `lock` held on entry and on return. Returns false when `deadline` has passed,
  // true after a (possibly spurious) wake-up before it.
  virtual bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         Instant deadline) = 0;
};

// Whole milliseconds of the real clock since the process start instant (fixed at the first call).
std::uint64_t uptime_ms();

// A clock for tests: time stands still until `advance` moves it.
class FakeClock final : public Clock {
 public:
  static constexpr Instant kStartInstant{std::chrono::hours(1000)};
  // 2024-06-01T12:00:00Z.
  static constexpr UtcTime kStartUtc{std::chrono::seconds(1717243200)};

  explicit FakeClock(UtcTime utc_start = kStartUtc) : utc_(utc_start) {}
  ~FakeClock() override;

  Instant now() const override;
  UtcTime utc_now() const override;

  // Moves both times forward and wakes every waiter whose deadline is now reached.
  void advance(Duration d);
  // Sets the wall-clock time alone, as a clock adjustment would.
  void set_utc(UtcTime utc);

  // Threads currently blocked on this clock with a deadline that has not been reached.
  std::size_t sleepers() const;
  // Blocks (for at most `real_timeout` of real time) until at least `n` threads are blocked on this clock.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 protected:
  bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Instant deadline) override;

 private:
  struct Sleeper {
    Instant deadline;
    std::condition_variable_any* cv = nullptr;
    bool fired = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable sleepers_changed_;
  Instant now_ = kStartInstant;
  UtcTime utc_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace murmelo::core
