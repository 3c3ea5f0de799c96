/*
 * Exercises the sending and receiving ends of bounded and unbounded channels: capacity, closing,
 * deadlines, blocking and order between threads. An end is dropped by moving it into a local in an
 * inner scope, whose closing brace destroys it at a known point. Deadline tests run on a fake
 * clock and first wait until the receiving thread is asleep on it, so time moves only when the
 * test says so. Results written by a helper thread are read after that thread is joined.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murmelo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendOnAFullChannelGivesTheValueBack) {
  auto [tx, rx] = core::make_bounded<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  // A refused send carries the value back in its result. With a move-only type this matters, since
  // the caller would otherwise lose the object.
  core::SendResult<std::unique_ptr<int>> full = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(full.status(), core::SendStatus::Full);
  ASSERT_NE(full.value(), nullptr);
  EXPECT_EQ(*full.value(), 3);

  EXPECT_EQ(*rx.recv().value(), 1);
  // One receive freed one slot, so the value handed back can be sent again. It joins the end of
  // the queue and arrives after 2.
  EXPECT_TRUE(tx.try_send(std::move(full).value()));
  EXPECT_EQ(*rx.recv().value(), 2);
  EXPECT_EQ(*rx.recv().value(), 3);
  EXPECT_EQ(rx.try_recv().status(), core::RecvStatus::Empty);
}

TEST(Channel, ZeroCapacityHoldsOneValue) {
  auto [tx, rx] = core::make_bounded<int>(0);
  // No receiver is waiting here, so a capacity of 0 behaves like 1 and is not a direct hand-over
  // between threads.
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).status(), core::SendStatus::Full);
}

TEST(Channel, SendersSeeClosedOnceTheReceiverIsGone) {
  for (bool bounded : {true, false}) {
    auto [tx, rx] = bounded ? core::make_bounded<std::string>(4) : core::make_unbounded<std::string>();
    ASSERT_TRUE(tx.try_send("queued"));
    { core::Receiver<std::string> gone = std::move(rx); }
    // The bounded channel has room for four and holds one at most, so the refusal comes from the
    // missing receiver and not from a full queue.
    core::SendResult<std::string> tried = tx.try_send("late");
    EXPECT_EQ(tried.status(), core::SendStatus::Closed);
    EXPECT_EQ(tried.value(), "late");
    EXPECT_EQ(tx.send("later").status(), core::SendStatus::Closed);
  }
}

TEST(Channel, ReceiverDrainsAfterTheLastSenderIsGoneThenSeesTheEnd) {
  auto [tx, rx] = core::make_unbounded<int>();
  // Copying a sender adds a live sender to the same channel; the receiver sees the end only after
  // both are gone and the queue is empty.
  core::Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  { core::Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);  // one sender is still alive
  { core::Sender<int> gone = std::move(copy); }
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status(), core::RecvStatus::Closed);
  core::FakeClock clock;
  // Nobody advances this clock, so the call must notice the closed channel without sleeping; a
  // wait for the deadline would hang the test.
  EXPECT_EQ(rx.recv_until(clock.now() + 1s, clock).status(), core::RecvStatus::Closed);
}

TEST(Channel, CloseRefusesSendsButKeepsWhatIsQueued) {
  for (bool from_receiver : {true, false}) {
    auto [tx, rx] = core::make_bounded<int>(8);
    ASSERT_TRUE(tx.send(7));
    if (from_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    // There is room for seven more values, so only the close can refuse this one. The 7 sent
    // before it is still delivered, whichever end closed.
    EXPECT_EQ(tx.try_send(8).status(), core::SendStatus::Closed);
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

TEST(Channel, EmptyEndsAreClosed) {
  // Default-made ends belong to no channel. They report closed at once, so a receive on one does
  // not block.
  core::Sender<int> tx;
  core::Receiver<int> rx;
  EXPECT_EQ(tx.try_send(1).status(), core::SendStatus::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status(), core::RecvStatus::Closed);
}

TEST(Channel, RecvUntilTimesOutExactlyAtTheDeadline) {
  core::FakeClock clock;
  auto [tx, rx] = core::make_bounded<int>(1);
  const core::Clock::Instant deadline = clock.now() + 5s;
  core::RecvStatus status{};
  core::Clock::Instant returned_at{};
  std::thread waiter([&, &rx = rx] {
    status = rx.recv_until(deadline, clock).status();
    returned_at = clock.now();
  });
  // The clock must not move before the thread sleeps on it, or the check for one sleeper below
  // could run too early.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 4999 ms leaves the deadline 1 ms away, so the sleeper must stay; the next step lands exactly
  // on 5 s and must end the wait.
  clock.advance(4999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(status, core::RecvStatus::Timeout);
  EXPECT_EQ(returned_at, deadline);
}

TEST(Channel, RecvUntilTakesAValueSentBeforeTheDeadline) {
  core::FakeClock clock;
  auto [tx, rx] = core::make_unbounded<int>();
  std::optional<int> got;
  std::thread waiter([&, &rx = rx] {
    core::RecvResult<int> r = rx.recv_until(clock.now() + 1h, clock);
    if (r) got = r.value();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The fake clock stays still, so only this send can end the one-hour wait.
  ASSERT_TRUE(tx.send(42));
  waiter.join();
  EXPECT_EQ(got, 42);
}

TEST(Channel, BlockedSendResumesWhenRoomIsFreedOrTheReceiverGoes) {
  auto [tx, rx] = core::make_bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  core::SendStatus second{};
  // The order of the two threads does not matter: the send either blocks until 1 is taken or finds
  // the room already free. The same holds below, where 2 fills the channel and the third send
  // either blocks until the receiver goes or finds it gone.
  std::thread sender([&, &tx = tx] { second = tx.send(2).status(); });
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_EQ(second, core::SendStatus::Ok);

  core::SendStatus third{};
  std::thread blocked([&, &tx = tx] { third = tx.send(3).status(); });
  { core::Receiver<int> gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(third, core::SendStatus::Closed);
}

TEST(Channel, ManyProducersKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // 8000 values pass through 16 places, so producers keep running into a full channel and must
  // resume without losing their place.
  auto [tx, rx] = core::make_bounded<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { core::Sender<std::pair<int, int>> gone = std::move(tx); }
  // Holds the next number expected from each producer. Values of different producers may mix
  // freely, but a lost, repeated or swapped value of one producer breaks its count.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // The loop ends when no sender is left. The original was dropped above and each thread's copy
  // goes with its lambda; one sender kept alive here would make the last receive wait forever.
  while (std::optional<std::pair<int, int>> item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

// A queued value whose destructor uses the same channel: dropping the receiver must not destroy it while
// the channel's lock is held.
struct DropHook {
  explicit DropHook(std::function<void()> f) : on_drop(std::move(f)) {}
  // A moved-from std::function may still hold its target, so it is set to null explicitly.
  // Otherwise the callback could run once for each object left behind by a move.
  DropHook(DropHook&& other) noexcept : on_drop(std::exchange(other.on_drop, nullptr)) {}
  DropHook& operator=(DropHook&&) = delete;
  ~DropHook() {
    if (on_drop) on_drop();
  }
  std::function<void()> on_drop;
};

TEST(Channel, DroppingTheReceiverDestroysQueuedValuesOutsideTheLock) {
  auto [tx, rx] = core::make_unbounded<DropHook>();
  core::SendStatus from_destructor{};
  // The queued value owns a copy of the sender, so its destructor can call back into the channel.
  // The value it sends has an empty callback and does nothing when destroyed. Seeing Closed also
  // shows that the channel was shut before its queued values were destroyed.
  ASSERT_TRUE(tx.send(
      DropHook([&, tx = tx]() mutable { from_destructor = tx.try_send(DropHook(nullptr)).status(); })));
  { core::Receiver<DropHook> gone = std::move(rx); }
  EXPECT_EQ(from_destructor, core::SendStatus::Closed);
}

}  // namespace
}  // namespace murmelo
