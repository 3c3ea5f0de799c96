/*
 * Checks that a lock admits waiting threads in the order they came, that a non-blocking attempt
 * fails while it is held, and that holders exclude each other. Ownership lives in a guard,
 * released by its destructor or by an explicit unlock.
 */
#include "core/fifo_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace murmelo {
namespace {

TEST(FifoLock, WaitersAreAdmittedInArrivalOrder) {
  core::FifoLock lock;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  {
    // Holding the lock here makes the five threads pile up in a known order; the end of the scope
    // lets the first one in.
    core::FifoLock::Guard held = lock.lock();
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, i] {
        core::FifoLock::Guard g = lock.lock();
        std::lock_guard o(order_mutex);
        order.push_back(i);
      });
      // The next thread starts only once this one is queued.
      ASSERT_TRUE(lock.wait_for_waiters(i + 1));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoLock, TryLockTakesOnlyAFreeLockWithNobodyQueued) {
  core::FifoLock lock;
  std::optional<core::FifoLock::Guard> first = lock.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());

  std::thread queued([&] { core::FifoLock::Guard g = lock.lock(); });
  ASSERT_TRUE(lock.wait_for_waiters(1));
  // By the second call the queued thread may already own the lock, so a spent guard must not
  // release it again.
  first->unlock();
  first->unlock();  // a second unlock is a no-op
  queued.join();
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(FifoLock, ExcludesOtherHolders) {
  core::FifoLock lock;
  // A plain integer on purpose: 4 threads of 5000 steps reach 20000 reliably only if the lock
  // keeps their increments apart.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        core::FifoLock::Guard g = lock.lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
}

}  // namespace
}  // namespace murmelo
