/*
 * Drives the hotkey service end to end with fake keys, session notices and pipeline, and checks
 * what comes out at each end. A test arms a HotkeySlot with bindings, pushes key events through
 * the shared fake control, and waits for the calls that reach the pipeline or for the set of key
 * grabs. The Rig owns the shared fakes and lends pointers to them, so it is declared before the
 * slot and outlives it. Work happens on other threads, which is why results are awaited with a
 * limit and seldom read straight after a key.
 */
#include "hotkeys/hotkey_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_pipeline.h"
#include "log_capture.h"
#include "platform/key_source_fake.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace {

using namespace std::chrono_literals;

// Brace initialisation refuses a narrowing from unsigned to signed, hence the two casts.
settings::HotkeyConfig binding(std::uint32_t mods, std::uint32_t key, settings::HotkeyMode mode,
                               settings::HotkeyAction action) {
  return {static_cast<std::int32_t>(mods), static_cast<std::int32_t>(key), "", mode, action};
}

// Key 0 makes this a chord of modifiers alone, and such a chord adds no entry to the grab lists
// expected below.
const settings::HotkeyConfig kCtrlWinPtt =
    binding(0x400A, 0, settings::HotkeyMode::PushToTalk, settings::HotkeyAction::Dictate);
// Its grab is expected as {0x52, 7, false}: the key as given, and 0x4007 without the 0x4000 bit,
// which leaves 7.
const settings::HotkeyConfig kReadChord =
    binding(0x4007, 0x52, settings::HotkeyMode::Toggle, settings::HotkeyAction::ReadSelection);
const settings::HotkeyConfig kCapsToggle =
    binding(0, vk::kCapital, settings::HotkeyMode::Toggle, settings::HotkeyAction::Dictate);

class NoText final : public TextGrabber {
 public:
  std::optional<std::string> capture_selection() override { return std::nullopt; }
  std::optional<std::string> read_clipboard_text() override { return std::nullopt; }
};

// Session notices delivered by the test.
class FakeSession final : public platform::SessionEvents {
 public:
  // The slot is borrowed from the rig and written on both start and stop, so it must outlive the
  // session object.
  explicit FakeSession(std::function<void(platform::SessionNotice)>* slot) : slot_(slot) {}
  core::Status start(std::function<void(platform::SessionNotice)> on_notice) override {
    *slot_ = std::move(on_notice);
    return {};
  }
  // Emptying the slot lets a test see that the service stopped its session source, by finding the
  // callback gone.
  void stop() override { *slot_ = nullptr; }

 private:
  std::function<void(platform::SessionNotice)>* slot_;
};

struct Rig {
  // The body runs after every member is initialised, so host and pipeline are ready here although
  // they are declared further down.
  explicit Rig(core::Clock& c = core::Clock::real()) : clock(c) { host->set(pipeline); }

  // May be called more than once for one rig: each result points at the same cell, clock and
  // control, which is how a test makes two services compete.
  HotkeyServiceDeps deps() {
    HotkeyServiceDeps d;
    d.cell = &cell;
    d.clock = &clock;
    // Each source made shares the one control, so a test keeps its hold on the keys when a lost
    // source is replaced by a new one.
    d.make_key_source = [c = control] { return std::make_unique<platform::FakeKeySource>(c); };
    d.make_session_events = [this] { return std::make_unique<FakeSession>(&notify); };
    d.host = host;
    d.handlers = default_handlers(std::make_shared<NoText>(), [this] { clear_engaged_toggle(cell); });
    return d;
  }
  void key(std::uint32_t code, bool down) {
    // The state is set before the event is pushed, so whoever handles the event and looks at the
    // key finds the two in agreement.
    control->set_down(code, down);
    control->push({code, down, false, 0});
  }

  core::Clock& clock;
  HookStateCell cell;
  std::shared_ptr<platform::FakeKeyControl> control = std::make_shared<platform::FakeKeyControl>();
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<testing::FakePipeline> pipeline = std::make_shared<testing::FakePipeline>();
  std::function<void(platform::SessionNotice)> notify;
};

TEST(HotkeyService, KeysBecomeCapturesAndASecondStartIsRefused) {
  Rig rig;
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kCtrlWinPtt}).ok());
  rig.key(vk::kLControl, true);
  rig.key(vk::kLWin, true);
  rig.key(vk::kLWin, false);
  ASSERT_TRUE(rig.pipeline->wait_calls(2));
  EXPECT_EQ(rig.pipeline->calls(), (std::vector<std::string>{"begin Dictation +context", "finish"}));

  // The slot's service still occupies the cell, so a start on the same cell fails, even with no
  // bindings.
  auto second = HotkeyService::start({}, rig.deps());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(),
            "HotkeyService already running — caller should use re_arm, not start");
}

TEST(HotkeyService, AFailedStartIsReportedAndTheNextArmTriesAgain) {
  Rig rig;
  rig.control->fail_opens("cannot open display");
  HotkeySlot slot(rig.deps());
  auto first = slot.arm({kCtrlWinPtt});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "keyboard hook install failed: cannot open display");
  // An empty cell after the failure is what leaves room for the next arm; a half-started service
  // left there would block it.
  EXPECT_EQ(rig.cell.get(), nullptr);
  rig.control->fail_opens(std::nullopt);
  EXPECT_TRUE(slot.arm({kCtrlWinPtt}).ok());
  EXPECT_NE(rig.cell.get(), nullptr);
}

// A second first arm that arrives while the first is still opening its key source waits its turn and then
// re-arms: both succeed, one service runs, and the later arm's bindings are in force.
TEST(HotkeyService, TwoFirstArmsAtOnceBothArmAndTheLaterBindingsWin) {
  Rig rig;
  std::mutex mutex;
  std::condition_variable changed;
  int opens = 0;
  bool second_waits = false;
  // The key source factory needs the slot, but the slot is built from the deps that hold the
  // factory. The pointer is filled in between the two, before the first arm can use it.
  HotkeySlot* slot_of_test = nullptr;
  std::thread second;
  std::thread watcher;
  core::Status second_armed;
  HotkeyServiceDeps deps = rig.deps();
  // The capture copies the original factory before the assignment replaces it, so open() calls the
  // rig's factory and not this lambda again.
  deps.make_key_source = [&, open = deps.make_key_source] {
    std::unique_lock lock(mutex);
    // Just the first open starts the rival arm and waits. Any further open would be counted and
    // would release the first one, so a broken queue shows up as a wrong count instead of a hang.
    if (++opens == 1) {
      second = std::thread([&] { second_armed = slot_of_test->arm({kReadChord}); });
      watcher = std::thread([&] {
        if (!slot_of_test->wait_for_waiting_arms(1, 10s)) return;
        std::lock_guard watched(mutex);
        second_waits = true;
        changed.notify_all();
      });
      // Held here until the second arm has either queued behind this one or gone to open a source itself.
      changed.wait(lock, [&] { return opens > 1 || second_waits; });
    } else {
      changed.notify_all();
    }
    // The lock is dropped before the real open, so that the other threads can take the mutex
    // meanwhile.
    lock.unlock();
    return open();
  };
  HotkeySlot slot(std::move(deps));
  slot_of_test = &slot;
  const core::Status first_armed = slot.arm({kCtrlWinPtt});
  // Both joins come before the checks, since second_armed is written on another thread and may be
  // read only once that thread has ended.
  second.join();
  watcher.join();
  EXPECT_TRUE(first_armed.ok()) << first_armed.error().to_string();
  EXPECT_TRUE(second_armed.ok()) << second_armed.error().to_string();
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(rig.control->wait_for_grabs({{0x52, 7, false}}, 10s));
}

TEST(HotkeyService, GrabsFollowTheBindingsAndTheEngagedToggle) {
  testing::LogCapture logs;
  Rig rig;
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kCtrlWinPtt, kReadChord}).ok());
  EXPECT_TRUE(rig.control->wait_for_grabs({{0x52, 7, false}}, 10s));

  // The list replaces the former one instead of adding to it: the grab of the read chord is gone
  // afterwards.
  ASSERT_TRUE(slot.arm({kCapsToggle}).ok());
  EXPECT_TRUE(logs.contains("hotkey re-armed (in place) count=1"));
  EXPECT_TRUE(rig.control->wait_for_grabs({{vk::kCapital, 0, true}}, 10s));

  // A toggle capture engaged: Esc is taken too, until the pipeline says the capture is over.
  rig.key(vk::kCapital, true);
  rig.key(vk::kCapital, false);
  EXPECT_TRUE(rig.control->wait_for_grabs({{vk::kCapital, 0, true}, {vk::kEscape, 0, true}}, 10s));
  // Plays the pipeline's part at the end of a capture, and only the Esc grab goes.
  clear_engaged_toggle(rig.cell);
  EXPECT_TRUE(rig.control->wait_for_grabs({{vk::kCapital, 0, true}}, 10s));
}

TEST(HotkeyService, PausingGivesTheGrabsBackAndResumingTakesThemAgain) {
  Rig rig;
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kCtrlWinPtt, kReadChord, kCapsToggle}).ok());
  // Three bindings give two grabs, because the Ctrl+Win chord has no key to take.
  const std::vector<platform::KeyGrab> bound = {{0x52, 7, false}, {vk::kCapital, 0, true}};
  EXPECT_TRUE(rig.control->wait_for_grabs(bound, 10s));
  set_pipeline_paused(true, rig.cell);
  EXPECT_TRUE(rig.control->wait_for_grabs({}, 10s));
  set_pipeline_paused(false, rig.cell);
  EXPECT_TRUE(rig.control->wait_for_grabs(bound, 10s));
}

// A change of the engaged toggle is told to the hook thread from the thread that made it. A drop of the
// service meeting such a notice must wait for it: the notice must never reach a stopped hook thread.
TEST(HotkeyService, ADropWaitsForAGrabNoticeBeingDelivered) {
  Rig rig;
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kReadChord}).ok());
  // Its own reference keeps the state alive for the toggler thread while the slot is being reset.
  const std::shared_ptr<HookState> state = slot.service()->state();
  // The fake stops the next wake halfway, so the update below blocks inside its notice and needs a
  // thread of its own.
  rig.control->hold_next_wake();
  std::thread toggler(
      [&] { state->update_engaged_toggle([](auto& t) { t = settings::HotkeyAction::Dictate; }); });
  ASSERT_TRUE(rig.control->wait_wake_held(10s));
  std::thread dropper([&] { slot.reset(); });
  // While the notice is on its way the hook thread and its key source stay.
  EXPECT_FALSE(rig.control->wait_open(false, 300ms));
  // Only now can the toggler finish, and after it the dropper; joining either one earlier would
  // never return.
  rig.control->release_wake();
  toggler.join();
  dropper.join();
  EXPECT_FALSE(rig.control->is_open());
}

TEST(HotkeyService, AnUnlockReleasesAHeldPushToTalkChord) {
  testing::LogCapture logs;
  Rig rig;
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kCtrlWinPtt}).ok());
  ASSERT_TRUE(rig.notify);
  rig.key(vk::kLControl, true);
  rig.key(vk::kLWin, true);
  ASSERT_TRUE(rig.pipeline->wait_calls(1));
  // No key-up was pushed, so the second pipeline call can come only from this notice.
  rig.notify(platform::SessionNotice::Unlock);
  ASSERT_TRUE(rig.pipeline->wait_calls(2));
  EXPECT_EQ(rig.pipeline->calls().back(), "finish");
  EXPECT_TRUE(logs.contains(R"(stale PTT chord → Released action=Dictate why="session change")"));
  slot.reset();
  EXPECT_FALSE(rig.notify);
}

TEST(HotkeyService, WatchdogRepairsStaleKeysAndReopensALostSourceOnTheClock) {
  testing::LogCapture logs;
  core::FakeClock clock;
  Rig rig(clock);
  HotkeySlot slot(rig.deps());
  ASSERT_TRUE(slot.arm({kCtrlWinPtt, kReadChord}).ok());
  rig.key(vk::kLControl, true);
  rig.key(vk::kLWin, true);
  ASSERT_TRUE(rig.pipeline->wait_calls(1));
  // The state changes without an event, so the service still believes in a held chord until the
  // watchdog compares the two.
  rig.control->set_down(vk::kLControl, false);  // let go unseen
  for (int tick = 0; tick < 2; ++tick) {
    // Advancing before the watchdog sleeps could let the step pass unnoticed, so each tick first
    // waits for a sleeper.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kWatchdogPeriod);
  }
  ASSERT_TRUE(rig.pipeline->wait_calls(2));
  EXPECT_EQ(rig.pipeline->calls().back(), "finish");

  rig.control->lose();
  ASSERT_TRUE(rig.control->wait_open(false, 10s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_TRUE(rig.control->wait_for_grabs({{0x52, 7, false}}, 10s));
  // One open for the arm and one after the loss. The grab expected above comes back without
  // another arm.
  EXPECT_EQ(rig.control->opens(), 2);
  EXPECT_TRUE(logs.contains("keyboard hook re-installed"));
  slot.reset();
  EXPECT_TRUE(logs.contains("global keyboard hook removed"));
}

}  // namespace
}  // namespace murmelo::hotkeys
