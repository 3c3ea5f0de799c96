// A mutex that admits its waiters strictly in order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace murmelo::core {

class FifoLock {
 public:
  // Holds the lock until destroyed or `unlock`ed.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
    }

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* lock) : lock_(lock) {}

    FifoLock* lock_;
  };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Blocks until every earlier caller has had and released the lock.
  Guard lock();
  // The lock when it is free and nobody is queued for it, else nullopt.
  std::optional<Guard> try_lock();

  // For tests: blocks (for at most `real_timeout`) until at least `n` callers are queued behind the holder.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  void release();
  std::size_t waiters() const { return next_ticket_ - now_serving_ - (next_ticket_ > now_serving_ ? 1 : 0); }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::condition_variable queued_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace murmelo::core
