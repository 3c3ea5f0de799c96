#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "shell/pointer_reach.h"

namespace murmelo::shell {
namespace {

using platform::PointerPosition;

// A pointer the test moves by hand; a move made while the watch listens makes its descriptor readable.
struct FakePointer {
  PointerPosition at{0, 0};
  bool listening = false;
  int takes = 0;
  int queries = 0;
  int fds[2] = {-1, -1};
  std::optional<PointerPosition> taken;  // what the last take_motion found

  FakePointer() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0); }
  ~FakePointer() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Moves the pointer (motion of a device that leaves it in place when `to` is where it is).
  void move(PointerPosition to) {
    at = to;
    if (listening) {
      EXPECT_EQ(::write(fds[1], "m", 1), 1);
    }
  }
};

class Watch final : public platform::PointerWatch {
 public:
  explicit Watch(FakePointer& p) : p_(p) {}
  int fd() const override { return p_.fds[0]; }
  core::Status listen(bool on) override {
    p_.listening = on;
    return {};
  }
  core::Result<std::optional<PointerPosition>> take_motion() override {
    ++p_.takes;
    char buf[64];
    const bool moved = ::read(p_.fds[0], buf, sizeof buf) > 0;
    p_.taken = moved ? std::optional<PointerPosition>(p_.at) : std::nullopt;
    return p_.taken;
  }
  core::Result<std::optional<PointerPosition>> position() override {
    ++p_.queries;
    return std::optional<PointerPosition>(p_.at);
  }

 private:
  FakePointer& p_;
};

class PointerReachTest : public ::testing::Test {
 protected:
  // The overlay's zone within reach: x 0..999, y 0..999.
  FakePointer pointer_;
  int woken_ = 0;
  PointerReach reach_{
      [] {
        return std::optional<GdkRectangle>(GdkRectangle{0, 0, 1000, 1000});
      },
      [this] { ++woken_; },
      [this] {
        return core::Result<std::unique_ptr<platform::PointerWatch>>(std::make_unique<Watch>(pointer_));
      }};

  // Runs the main loop until the watch has taken the motion written so far.
  void deliver() {
    const int before = pointer_.takes;
    while (pointer_.takes == before) g_main_context_iteration(nullptr, TRUE);
  }
};

// Asked twice at one place the pointer is resting; from then on nothing is asked of the display until it
// moves, and motion that leaves it in place wakes nobody.
TEST_F(PointerReachTest, ARestingPointerIsWatchedAndWakesThePageOnlyWhenItMoves) {
  pointer_.at = {500, 900};
  PointerAnswer said = reach_.answer(500, 900);
  EXPECT_TRUE(said.within_reach);
  EXPECT_FALSE(said.resting);
  EXPECT_FALSE(pointer_.listening);
  said = reach_.answer(500, 900);
  EXPECT_TRUE(said.resting);
  EXPECT_TRUE(pointer_.listening);
  // Asked again while waiting (the pill changed under it): still resting, without another reading.
  const int queries = pointer_.queries;
  EXPECT_TRUE(reach_.answer(500, 900).resting);
  EXPECT_EQ(pointer_.queries, queries);

  pointer_.move({500, 900});
  deliver();
  EXPECT_EQ(woken_, 0);
  pointer_.move({501, 900});
  deliver();
  EXPECT_EQ(woken_, 1);
  EXPECT_FALSE(pointer_.listening);
  said = reach_.answer(501, 900);
  EXPECT_FALSE(said.resting);
  EXPECT_EQ(said.x, 501);
}

// A move between the caller's reading and the start of listening would be seen by no motion: the second
// reading catches it, and the answer carries the newer place instead of putting the page to sleep.
TEST_F(PointerReachTest, AMoveJustBeforeListeningIsNotMissed) {
  EXPECT_FALSE(reach_.answer(500, 900).resting);
  pointer_.at = {620, 880};  // moved after the caller read (500, 900)
  const PointerAnswer said = reach_.answer(500, 900);
  EXPECT_FALSE(said.resting);
  EXPECT_EQ(said.x, 620);
  EXPECT_EQ(said.y, 880);
  EXPECT_FALSE(pointer_.listening);
  // The next answer at the newer place counts as the second one there.
  EXPECT_TRUE(reach_.answer(620, 880).resting);
}

// Far away the page sleeps until the pointer comes within reach: moves that stay far wake nobody.
TEST_F(PointerReachTest, AFarPointerWakesThePageWhenItComesWithinReach) {
  pointer_.at = {3000, 3000};
  EXPECT_FALSE(reach_.answer(3000, 3000).within_reach);
  pointer_.move({2000, 3000});
  deliver();
  EXPECT_EQ(woken_, 0);
  pointer_.move({900, 900});
  deliver();
  EXPECT_EQ(woken_, 1);
  EXPECT_FALSE(pointer_.listening);
}

// Where motion cannot be watched the page keeps polling: never far, never resting.
TEST(PointerReach, WithoutAWatchThePageKeepsPolling) {
  int made = 0;
  PointerReach reach(
      [] {
        return std::optional<GdkRectangle>(GdkRectangle{0, 0, 1000, 1000});
      },
      [] {},
      [&made] {
        ++made;
        return core::Result<std::unique_ptr<platform::PointerWatch>>(core::Error("no XInput"));
      });
  for (int i = 0; i < 3; ++i) {
    for (int again = 0; again < 2; ++again) {
      const PointerAnswer near = reach.answer(500, 900);
      EXPECT_TRUE(near.within_reach);
      EXPECT_FALSE(near.resting);
    }
    EXPECT_TRUE(reach.answer(3000, 3000).within_reach);
  }
  EXPECT_EQ(made, 1) << "a watch that cannot be made is not tried on every answer";
}

}  // namespace
}  // namespace murmelo::shell
