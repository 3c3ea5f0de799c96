/*
 * Hands the lock over by ticket: each caller of lock() draws the next number and sleeps until
 * release(), run by the Guard, has counted up to it.
 */
#include "core/fifo_lock.h"

namespace murmelo::core {

FifoLock::Guard FifoLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (ticket != now_serving_) {
    queued_.notify_all();
    turn_.wait(lock, [&] { return now_serving_ == ticket; });
  }
  return Guard(this);
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
  std::lock_guard lock(mutex_);
  // Equal counters mean free: with tickets 0 to 2 drawn and 0 being served, 3 differs from 0.
  if (next_ticket_ != now_serving_) return std::nullopt;
  ++next_ticket_;
  return Guard(this);
}

bool FifoLock::wait_for_waiters(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  return queued_.wait_for(lock, real_timeout, [&] { return waiters() >= n; });
}

void FifoLock::release() {
  {
    std::lock_guard lock(mutex_);
    ++now_serving_;
  }
  // Every waiter wakes and checks its ticket; only the next one proceeds.
  turn_.notify_all();
}

}  // namespace murmelo::core
