/*
 * Drives a live forwarder thread through its bounded channel and checks which handlers run, in
 * what order and on which threads. Rig sends an event, the forwarder looks the pipeline up through
 * the fake host and passes the event to the lane of its action, and a Recorder handler there
 * writes it down. As handlers run on other threads, tests wait for a number of records or lookups
 * before they compare anything. The thread ends only once the sender is closed, so closing comes
 * before joining.
 */
#include "hotkeys/forwarder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "core/panic.h"
#include "core/thread.h"
#include "fake_pipeline.h"
#include "log_capture.h"

namespace murmelo::hotkeys {
namespace {

using namespace std::chrono_literals;
constexpr auto P = HotkeyEventKind::Pressed;
constexpr auto R = HotkeyEventKind::Released;

// Handlers that record "<Kind>(<Action>)@<thread>" and can be held at a gate or made to throw.
struct Recorder {
  // The handlers capture this, so the Recorder must outlive the lanes that run them.
  HandlerRegistry handlers() {
    HandlerRegistry r;
    for (int a = 0; a < 5; ++a) {
      r[static_cast<settings::HotkeyAction>(a)] = [this](HotkeyEventKind kind, settings::HotkeyAction action,
                                                         const std::shared_ptr<HotkeyPipeline>&) {
        std::unique_lock lock(mutex);
        // Cleared before the throw, so one event fails and later ones are handled. The failed
        // event is not added to seen.
        if (throw_next) {
          throw_next = false;
          throw std::runtime_error("handler broke");
        }
        // Only presses stop at the gate. A release passes even for a held action, so one that
        // overtook its press would show up first in seen. The wait gives up the mutex, which lets
        // other lanes record meanwhile.
        changed.wait(lock, [&] { return !held.count(action) || kind == R; });
        seen.push_back(to_string({kind, action}));
        threads.insert(core::current_thread_name().value_or("?"));
        changed.notify_all();
      };
    }
    return r;
  }
  // Counts from the start of the recorder, not from the last wait. A lost event gives false after
  // 10 s instead of a hang.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  void release(settings::HotkeyAction a) {
    std::lock_guard lock(mutex);
    held.erase(a);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::set<std::string> threads;
  std::set<settings::HotkeyAction> held;
  bool throw_next = false;
};

struct Rig {
  explicit Rig(bool with_pipeline = true) {
    auto [tx, rx] = core::make_bounded<HotkeyEvent>(kHotkeyChannelCapacity);
    events = std::move(tx);
    if (with_pipeline) host->set(pipeline);
    thread = std::move(spawn_hotkey_forwarder(host, std::move(rx), recorder.handlers()).value());
  }
  ~Rig() {
    // Joining first would wait forever on an open channel. The last test has already done both
    // steps itself, so they run a second time there.
    events.close();
    thread.join();
  }
  void send(HotkeyEventKind kind, settings::HotkeyAction action) {
    // ASSERT_TRUE leaves only this function, so after a failed send the test is marked failed but
    // its body goes on.
    ASSERT_TRUE(events.try_send({kind, action}).ok());
  }

  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<testing::FakePipeline> pipeline = std::make_shared<testing::FakePipeline>();
  Recorder recorder;
  core::Sender<HotkeyEvent> events;
  core::NamedThread thread;
};

TEST(HotkeyForwarder, PressesAskForTheOverlayAndEachActionGetsOneLane) {
  // Created before the rig so that the forwarder's first line is caught as well.
  testing::LogCapture logs;
  Rig rig;
  for (int a = 0; a < 5; ++a) rig.send(P, static_cast<settings::HotkeyAction>(a));
  rig.send(R, settings::HotkeyAction::Dictate);
  rig.send(P, settings::HotkeyAction::Dictate);
  ASSERT_TRUE(rig.recorder.wait_for(7));
  // Seven events but six presses: the release asks for no overlay. The three Dictate events share
  // a lane, which gives five threads for seven events.
  EXPECT_EQ(rig.host->overlays, 6);
  EXPECT_EQ(rig.recorder.threads.size(), 5u);
  EXPECT_TRUE(rig.recorder.threads.count("hotkey-lane-Dictate"));
  EXPECT_TRUE(logs.contains("hotkey forwarder online"));
  EXPECT_TRUE(logs.contains("hotkey event received: Released(Dictate)"));
}

TEST(HotkeyForwarder, NoPipelineOrPausedDropsPressesButTheOverlayStillComes) {
  testing::LogCapture logs;
  Rig rig(false);
  rig.send(P, settings::HotkeyAction::Dictate);
  rig.send(R, settings::HotkeyAction::Dictate);
  // Both events must have met the empty host before the pipeline is set. Without this wait the
  // forwarder could find the pipeline for one of them and handle it.
  ASSERT_TRUE(rig.host->wait_lookups(2));
  rig.host->set(rig.pipeline);
  rig.pipeline->paused = true;
  rig.send(P, settings::HotkeyAction::StopSpeaking);
  // A release while paused still ends what its press began.
  rig.send(R, settings::HotkeyAction::Dictate);
  ASSERT_TRUE(rig.recorder.wait_for(1));
  EXPECT_EQ(rig.recorder.seen, std::vector<std::string>{"Released(Dictate)"});
  EXPECT_EQ(rig.host->overlays, 2);
  EXPECT_TRUE(logs.contains("WARN hotkey event but pipeline not yet ready"));
  EXPECT_TRUE(logs.contains("DEBUG hotkey ignored — pipeline paused"));
}

TEST(HotkeyForwarder, OneActionInOrderOthersSideBySide) {
  Rig rig;
  // Written without the lock because no event has been sent yet, so no handler is reading it.
  rig.recorder.held.insert(settings::HotkeyAction::Dictate);
  rig.send(P, settings::HotkeyAction::Dictate);  // held at the gate
  rig.send(R, settings::HotkeyAction::Dictate);
  rig.send(P, settings::HotkeyAction::StopSpeaking);
  ASSERT_TRUE(rig.recorder.wait_for(1));
  // The Dictate release would pass the gate if it ran. Its absence shows that it is queued behind
  // the held press.
  EXPECT_EQ(rig.recorder.seen, std::vector<std::string>{"Pressed(StopSpeaking)"});
  rig.recorder.release(settings::HotkeyAction::Dictate);
  ASSERT_TRUE(rig.recorder.wait_for(3));
  EXPECT_EQ(rig.recorder.seen,
            (std::vector<std::string>{"Pressed(StopSpeaking)", "Pressed(Dictate)", "Released(Dictate)"}));
}

TEST(HotkeyForwarder, ALaneWhoseHandlerThrowsIsRecreated) {
  testing::LogCapture logs;
  std::mutex m;
  std::condition_variable cv;
  bool died = false;
  // The new hook uses locals by reference, so the rig's inner scope ends before the old hook is
  // put back.
  auto previous = core::take_panic_hook();
  core::set_panic_hook([&](const core::PanicInfo&) {
    std::lock_guard lock(m);
    died = true;
    cv.notify_all();
  });
  {
    Rig rig;
    rig.recorder.throw_next = true;
    rig.send(P, settings::HotkeyAction::ReadSelection);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return died; }));
    }
    rig.send(P, settings::HotkeyAction::ReadSelection);  // meets the dead lane
    rig.send(P, settings::HotkeyAction::ReadSelection);  // a new lane
    // Three presses leave one record: the first throws, the second is dropped with a warning, the
    // third is handled.
    ASSERT_TRUE(rig.recorder.wait_for(1));
    EXPECT_EQ(rig.recorder.seen, std::vector<std::string>{"Pressed(ReadSelection)"});
  }
  core::set_panic_hook(previous);
  EXPECT_TRUE(logs.contains("WARN hotkey lane worker died — event dropped"));
}

TEST(HotkeyForwarder, ClosedChannelEndsTheForwarderAfterTheLanesDrain) {
  testing::LogCapture logs;
  auto rig = std::make_unique<Rig>();
  rig->recorder.held.insert(settings::HotkeyAction::EditMode);
  rig->send(P, settings::HotkeyAction::EditMode);
  rig->send(R, settings::HotkeyAction::EditMode);
  rig->events.close();
  // The gate must open before the join, since the forwarder waits for its lanes and a held press
  // would block its lane forever. After the join, seen can be read without the lock.
  rig->recorder.release(settings::HotkeyAction::EditMode);
  rig->thread.join();
  EXPECT_EQ(rig->recorder.seen, (std::vector<std::string>{"Pressed(EditMode)", "Released(EditMode)"}));
  EXPECT_TRUE(logs.contains("WARN hotkey forwarder exited"));
}

}  // namespace
}  // namespace murmelo::hotkeys
