// The hotkeys on the real X server of the test desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>

#include "hotkeys/hotkey_service.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/key_grab_probe.h"
#include "platform/key_source_x11.h"
#include "platform/session_events_logind.h"
#include "platform/x11_display.h"
#include "platform/x11_keyboard.h"

namespace murmelo {
namespace vk = platform::vk;
namespace modbit = platform::modbit;
namespace {

using namespace std::chrono_literals;

class Idle final : public hotkeys::HotkeyPipeline {
 public:
  bool is_paused() const override { return false; }
  bool is_recording() const override { return false; }
  CaptureMode inflight_mode() const override { return CaptureMode::Dictation; }
  core::Status begin_capture(CaptureMode, bool) override { return {}; }
  core::Status finish_capture() override { return {}; }
  core::Status speak(const std::string&) override { return {}; }
  void stop_speech() override {}
};

class Host final : public hotkeys::HotkeyHost {
 public:
  std::shared_ptr<hotkeys::HotkeyPipeline> pipeline() override { return idle; }
  void request_overlay() override {}
  std::shared_ptr<hotkeys::HotkeyPipeline> idle = std::make_shared<Idle>();
};

// Handlers that pass every event they get on to the test.
hotkeys::HandlerRegistry forwarding_handlers(core::Sender<hotkeys::HotkeyEvent> out) {
  hotkeys::HandlerRegistry r;
  for (int a = 0; a < 5; ++a) {
    r[static_cast<settings::HotkeyAction>(a)] =
        [out](hotkeys::HotkeyEventKind kind, settings::HotkeyAction action,
              const std::shared_ptr<hotkeys::HotkeyPipeline>&) mutable {
          (void)out.try_send({kind, action});
        };
  }
  return r;
}

// A hotkey service on the display's key source whose events come to the test.
struct X11Service {
  X11Service() {
    hotkeys::HotkeyServiceDeps deps;
    deps.cell = &cell;
    deps.make_key_source = [held = held] { return platform::make_x11_key_source(held); };
    deps.host = std::make_shared<Host>();
    auto [tx, out] = core::make_unbounded<hotkeys::HotkeyEvent>();
    rx = std::move(out);
    deps.handlers = forwarding_handlers(std::move(tx));
    slot.emplace(std::move(deps));
  }
  hotkeys::HookStateCell cell;
  std::shared_ptr<platform::HeldKeyGrabs> held = std::make_shared<platform::HeldKeyGrabs>();
  core::Receiver<hotkeys::HotkeyEvent> rx;
  std::optional<hotkeys::HotkeySlot> slot;
};

struct Events {
  std::vector<std::string> take(std::size_t n, core::Receiver<hotkeys::HotkeyEvent>& rx) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = rx.recv_until(core::Clock::real().now() + 5s, core::Clock::real());
      if (!e) break;
      out.push_back(to_string(e.value()));
    }
    return out;
  }
};

TEST(X11KeySource, PhysicalKeysAndInjectedKeysAreTold) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  testing::Desktop desktop;
  auto source = platform::make_x11_key_source(std::make_shared<platform::HeldKeyGrabs>());
  ASSERT_TRUE(source->open().ok());
  desktop.physical(XK_a, true);
  EXPECT_TRUE(source->is_key_down(0x41));
  desktop.physical(XK_a, false);
  EXPECT_FALSE(source->is_key_down(0x41));
  desktop.injected(XK_b, true);
  desktop.injected(XK_b, false);
  std::vector<platform::KeyEvent> seen;
  while (seen.size() < 4) {
    auto batch = source->wait(core::Clock::real().now() + 5s, core::Clock::real());
    ASSERT_TRUE(batch.ok());
    if (batch->empty()) break;
    seen.insert(seen.end(), batch->begin(), batch->end());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].vk == 0x41 && seen[0].down && !seen[0].injected);
  EXPECT_TRUE(seen[1].vk == 0x41 && !seen[1].down && !seen[1].injected);
  EXPECT_TRUE(seen[2].vk == 0x42 && seen[2].down && seen[2].injected);
  EXPECT_TRUE(seen[3].vk == 0x42 && !seen[3].down && seen[3].injected);
}

TEST(X11Hotkeys, BindingsFireAndGrabbedKeysNeverReachTheWindow) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());

  X11Service hotkeys;
  auto& slot = *hotkeys.slot;
  auto& rx = hotkeys.rx;
  ASSERT_TRUE(
      slot.arm({{0x4007, 0x52, "", settings::HotkeyMode::Toggle, settings::HotkeyAction::ReadSelection},
                {0x400A, 0, "", settings::HotkeyMode::PushToTalk, settings::HotkeyAction::Dictate}})
          .ok());

  // The grab is in place once the combination is no longer free for others. Probing by grabbing would
  // hold the key for a moment and could make the application's own grab fail, so the probe waits until
  // the hook thread has made its grabs.
  auto probe = platform::make_x11_key_grab_probe(hotkeys.held);
  const unsigned ctrl_shift_alt = ControlMask | ShiftMask | Mod1Mask;
  for (int i = 0; i < 500 && !hotkeys.held->covers(0x52, 7); ++i) core::Clock::real().sleep_for(10ms);
  ASSERT_TRUE(hotkeys.held->covers(0x52, 7));
  for (int i = 0; i < 500 && desktop.grab(XK_r, ctrl_shift_alt, false); ++i)
    core::Clock::real().sleep_for(10ms);
  ASSERT_FALSE(desktop.grab(XK_r, ctrl_shift_alt, false));
  // The probe does not take the application's own binding for another program's; a combination another
  // program holds is taken.
  EXPECT_TRUE(probe->is_free(7, 0x52));
  EXPECT_TRUE(probe->is_free(modbit::kCtrl | modbit::kAlt, 0x4B));
  testing::Desktop other;
  ASSERT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask, true));
  EXPECT_FALSE(probe->is_free(modbit::kCtrl | modbit::kAlt, 0x4B));

  Events events;
  desktop.physical(XK_Control_L, true);
  desktop.physical(XK_Shift_L, true);
  desktop.physical(XK_Alt_L, true);
  desktop.physical_click(XK_r);
  desktop.physical(XK_Alt_L, false);
  desktop.physical(XK_Shift_L, false);
  desktop.physical(XK_Control_L, false);
  EXPECT_EQ(events.take(1, rx), std::vector<std::string>{"Pressed(ReadSelection)"});
  desktop.physical_click(XK_a);
  auto presses = desktop.presses(5s, desktop.keycode(XK_a));
  EXPECT_EQ(std::count(presses.begin(), presses.end(), desktop.keycode(XK_r)), 0);
  EXPECT_EQ(presses.back(), desktop.keycode(XK_a));

  // A modifier-only chord: the keys still reach the window; injected ones match nothing.
  desktop.injected(XK_Control_L, true);
  desktop.injected(XK_Super_L, true);
  desktop.injected(XK_Super_L, false);
  desktop.injected(XK_Control_L, false);
  desktop.physical(XK_Control_L, true);
  desktop.physical(XK_Super_L, true);
  desktop.physical(XK_Control_L, false);
  desktop.physical(XK_Super_L, false);
  EXPECT_EQ(events.take(2, rx), (std::vector<std::string>{"Pressed(Dictate)", "Released(Dictate)"}));

  // Re-armed with other bindings (a settings change): the old combination is given back to other
  // programs, the new one is taken and fires.
  ASSERT_TRUE(
      slot.arm({{0x4003, 0x4A, "", settings::HotkeyMode::Toggle, settings::HotkeyAction::ReadClipboard}})
          .ok());
  for (int i = 0; i < 500 && !hotkeys.held->covers(0x4A, 3); ++i) core::Clock::real().sleep_for(10ms);
  ASSERT_TRUE(hotkeys.held->covers(0x4A, 3));
  EXPECT_FALSE(hotkeys.held->covers(0x52, 7));
  EXPECT_TRUE(desktop.grab(XK_r, ctrl_shift_alt, false));
  EXPECT_FALSE(desktop.grab(XK_j, ControlMask | Mod1Mask, false));
  desktop.physical(XK_Control_L, true);
  desktop.physical(XK_Alt_L, true);
  desktop.physical_click(XK_j);
  desktop.physical(XK_Alt_L, false);
  desktop.physical(XK_Control_L, false);
  EXPECT_EQ(events.take(1, rx), std::vector<std::string>{"Pressed(ReadClipboard)"});
  slot.reset();
}

// Paused, a bound key reaches the focused window as if nothing were bound, Caps Lock included; resumed, the
// keys are taken from the window again and fire.
TEST(X11Hotkeys, PausedBoundKeysReachTheWindowAndResumeTakesThemAgain) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open_window());
  X11Service hotkeys;
  auto& slot = *hotkeys.slot;
  auto& rx = hotkeys.rx;
  ASSERT_TRUE(
      slot.arm({{0x4000, 0x78, "", settings::HotkeyMode::Toggle, settings::HotkeyAction::ReadClipboard},
                {0x4000, vk::kCapital, "", settings::HotkeyMode::PushToTalk,
                 settings::HotkeyAction::ReadSelection}})
          .ok());
  // The hook holds F9, or not. Probing by grabbing could make the hook's own grab fail, so F9 is tried
  // only once the hook has made its grabs (or while it holds none).
  auto hook_holds = [&](bool held) {
    for (int i = 0; i < 500 && hotkeys.held->covers(0x78, 0) != held; ++i)
      core::Clock::real().sleep_for(10ms);
    for (int i = 0; i < 500 && desktop.grab(XK_F9, 0, false) == held; ++i)
      core::Clock::real().sleep_for(10ms);
    return hotkeys.held->covers(0x78, 0) == held && desktop.grab(XK_F9, 0, false) != held;
  };
  const unsigned f9 = desktop.keycode(XK_F9);
  const unsigned caps = desktop.keycode(XK_Caps_Lock);
  const unsigned a = desktop.keycode(XK_a);
  auto window_got = [&](unsigned key) {
    desktop.physical_click(XK_a);
    const auto presses = desktop.presses(5s, a);
    return std::count(presses.begin(), presses.end(), key);
  };
  Events events;
  ASSERT_TRUE(hook_holds(true));
  desktop.physical_click(XK_F9);
  EXPECT_EQ(events.take(1, rx), std::vector<std::string>{"Pressed(ReadClipboard)"});
  EXPECT_EQ(window_got(f9), 0);

  set_pipeline_paused(true, hotkeys.cell);
  ASSERT_TRUE(hook_holds(false));
  desktop.physical_click(XK_F9);
  desktop.physical_click(XK_Caps_Lock);
  const auto presses = desktop.presses(5s, caps);
  EXPECT_EQ(std::count(presses.begin(), presses.end(), f9), 1);
  EXPECT_EQ(std::count(presses.begin(), presses.end(), caps), 1);
  desktop.physical_click(XK_Caps_Lock);  // the lock back off
  // The hook reads its raw events on its own thread: let it take this one while still paused.
  core::Clock::real().sleep_for(300ms);
  EXPECT_FALSE(rx.try_recv().ok());

  set_pipeline_paused(false, hotkeys.cell);
  ASSERT_TRUE(hook_holds(true));
  desktop.physical_click(XK_F9);
  EXPECT_EQ(events.take(1, rx), std::vector<std::string>{"Pressed(ReadClipboard)"});
  EXPECT_EQ(window_got(f9), 0);
  slot.reset();
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

TEST(LogindSessionEvents, StartsOrSaysWhyNot) {
  auto events = platform::make_logind_session_events();
  auto started = events->start([](platform::SessionNotice) {});
  if (!started.ok()) {
    // No system bus here (as in containers): the hook runs on without session notices.
    EXPECT_EQ(started.error().to_string().rfind("no system bus: ", 0), 0u) << started.error().to_string();
  }
  events->stop();
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// An X server of this test's own, stopped under the key source: the loss is reported, the process lives.
TEST(X11KeySource, ALostDisplayIsReportedNotFatal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";

  const char* previous = std::getenv("DISPLAY");
  const std::string saved = previous ? previous : "";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  auto source = platform::make_x11_key_source(std::make_shared<platform::HeldKeyGrabs>());
  auto opened = source->open();
  if (previous) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  auto waited = source->wait(core::Clock::real().now() + 5s, core::Clock::real());
  ASSERT_FALSE(waited.ok());
  EXPECT_FALSE(source->is_open());
  EXPECT_FALSE(source->is_key_down(0x41));
  EXPECT_FALSE(source->set_grabs({{0x52, 2, false}}).ok());
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

TEST(X11Connection, StrayErrorsAreLoggedNotFatalAndTrapsCatchTheirOwn) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  // The test is about the error handling on an open connection; a busy test display can refuse a
  // connection for a moment, so opening gets a few tries.
  auto conn = platform::x11::Connection::open();
  for (int attempt = 0; attempt < 20 && !conn.ok(); ++attempt) {
    core::Clock::real().sleep_for(std::chrono::milliseconds(100));
    conn = platform::x11::Connection::open();
  }
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  Display* d = (*conn)->get();
  {
    platform::x11::ErrorTrap trap(d);
    XMapWindow(d, 0x1);  // no such window
    auto status = trap.check();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(trap.code(), BadWindow);
  }
  XMapWindow(d, 0x1);  // outside a trap: logged, and the process goes on
  XSync(d, False);
  EXPECT_FALSE((*conn)->dead());
}

}  // namespace
}  // namespace murmelo

namespace murmelo {
namespace {

// A toolkit in the same process puts its own X error handler in force (GTK from its start, and around each
// of its own error traps) and drops the errors of connections it did not open: the probe still tells a
// combination another program holds from a free one.
TEST(X11KeyGrabProbe, SeesAnotherProgramsGrabWhateverErrorHandlerIsInForce) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  testing::Desktop other;
  ASSERT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask, true));
  auto probe = platform::make_x11_key_grab_probe(std::make_shared<platform::HeldKeyGrabs>());
  EXPECT_FALSE(probe->is_free(modbit::kCtrl | modbit::kAlt, 0x4B));
  const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  EXPECT_FALSE(probe->is_free(modbit::kCtrl | modbit::kAlt, 0x4B));
  EXPECT_TRUE(probe->is_free(modbit::kCtrl | modbit::kAlt, 0x4C));
  XSetErrorHandler(before);
}

}  // namespace
}  // namespace murmelo
