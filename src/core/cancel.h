// A shared cancel flag: the canceller sets it once, running work polls it or sleeps on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace murmelo::core {

class Clock;

// Copies share one flag. Setting it wakes every `Clock::sleep_until` that was given the flag.
class CancelFlag {
 public:
  CancelFlag() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

 private:
  friend class Clock;

  struct State {
    std::atomic<bool> cancelled{false};
    // Sleepers wait on `wake` under `mutex`; `cancelled` is written under it so no wake-up is lost.
    std::mutex mutex;
    std::condition_variable_any wake;
  };

  std::shared_ptr<State> state_;
};

}  // namespace murmelo::core
