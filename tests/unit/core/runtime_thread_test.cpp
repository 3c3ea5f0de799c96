/*
 * Exercises threads that carry a name: what the thread and the system see of it, what is reported
 * when an exception escapes, and who waits for the thread when its handle is moved or dropped.
 * Values a thread writes are read back after a join or after the handle's block has ended, so they
 * need no further locking. The self-owning case has nobody left to join it and is ordered by
 * latches instead.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace murmelo {
namespace {

TEST(NamedThread, NameIsVisibleToTheThreadAndToTheSystem) {
  // "HotkeyMessageLoop" has 17 bytes and loses its last two. "abcdefghijklmnö" has 16, and a cut
  // at 15 would split the two-byte ö, so 14 remain. The program's own name keeps its full length.
  struct Case {
    std::string name;
    std::string os_name;
  };
  // The system keeps 15 bytes, cut at a character boundary.
  for (const Case& c : {Case{"lane", "lane"}, Case{"HotkeyMessageLoop", "HotkeyMessageLo"},
                        Case{"abcdefghijklmnö", "abcdefghijklmn"}}) {
    std::optional<std::string> seen;
    char os_name[32] = {};
    core::Result<core::NamedThread> t = core::NamedThread::start(c.name, [&] {
      seen = core::current_thread_name();
      pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    });
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->name(), c.name);
    t->join();
    EXPECT_FALSE(t->joinable());
    EXPECT_EQ(seen, c.name);
    EXPECT_EQ(std::string(os_name), c.os_name);
  }
}

TEST(NamedThread, MainIsMainAndForeignThreadsHaveNoName) {
  EXPECT_EQ(core::current_thread_name(), "main");
  std::optional<std::string> seen = "unset";
  std::thread([&] { seen = core::current_thread_name(); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST(NamedThread, AnEscapingExceptionIsReportedAndEndsOnlyTheThread) {
  core::PanicHook previous = core::take_panic_hook();
  std::mutex mutex;
  std::vector<std::string> reports;
  core::set_panic_hook([&](const core::PanicInfo& info) {
    std::lock_guard lock(mutex);
    reports.push_back(core::current_thread_name().value_or("<unnamed>") + ": " +
                      info.payload.value_or("<none>"));
  });
  {
    // The handle ends with this block, and the checks below count on the thread being finished by
    // then: the hook captures locals, and `reports` is read without the mutex.
    core::Result<core::NamedThread> t =
        core::NamedThread::start("watchdog", [] { throw std::logic_error("lost the window"); });
    ASSERT_TRUE(t.ok());
  }
  core::set_panic_hook(previous);
  EXPECT_EQ(reports, std::vector<std::string>{"watchdog: lost the window"});
}

TEST(NamedThread, MoveAssignmentJoinsTheOldThreadAndDroppingItOnItselfDoesNotDeadlock) {
  std::atomic<int> finished{0};
  core::Result<core::NamedThread> first = core::NamedThread::start("first", [&] { ++finished; });
  core::Result<core::NamedThread> second = core::NamedThread::start("second", [&] { ++finished; });
  ASSERT_TRUE(first.ok() && second.ok());
  *first = std::move(*second);
  // The replaced thread must be finished here; the second may or may not be, hence "at least 1".
  EXPECT_GE(finished.load(), 1);
  EXPECT_EQ(first->name(), "second");
  first->join();
  EXPECT_EQ(finished.load(), 2);

  // The last owner of a thread can be the thread itself.
  auto owner = std::make_shared<core::NamedThread>();
  // `assigned` holds the thread back until the test has given up its own reference, which makes
  // `keep` the last one. `dropped` keeps the latches alive until the thread has used them.
  std::latch assigned(1);
  std::latch dropped(1);
  *owner = core::NamedThread::start("self-owned", [&, keep = owner]() mutable {
             assigned.wait();
             keep.reset();
             dropped.count_down();
           }).value();
  owner.reset();
  assigned.count_down();
  dropped.wait();
}

}  // namespace
}  // namespace murmelo
