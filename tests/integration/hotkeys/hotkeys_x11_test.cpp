// The hotkeys on the real X server of the test desktop.
#include <gtest/gtest.h>

#include <condition_variable>

#include "hotkeys/hotkey_service.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/key_grab_probe.h"
#include "platform/key_source_x11.h"

namespace murmelo {
namespace {

using namespace std::chrono_literals;

class Idle final : public HotkeyPipeline {
 public:
  bool is_paused() const override { return false; }
  bool is_recording() const override { return false; }
  CaptureMode inflight_mode() const override { return CaptureMode::Dictation; }
  Status begin_capture(CaptureMode, bool) override { return {}; }
  Status finish_capture() override { return {}; }
  Status speak(const std::string&) override { return {}; }
  void stop_speech() override {}
};

class Host final : public HotkeyHost {
 public:
  std::shared_ptr<HotkeyPipeline> pipeline() override { return idle; }
  void request_overlay() override {}
  std::shared_ptr<HotkeyPipeline> idle = std::make_shared<Idle>();
};

// Handlers that pass every event they get on to the test.
HandlerRegistry forwarding_handlers(Sender<HotkeyEvent> out) {
  HandlerRegistry r;
  for (int a = 0; a < 5; ++a) {
    r[static_cast<HotkeyAction>(a)] = [out](HotkeyEventKind kind, HotkeyAction action,
                                            const std::shared_ptr<HotkeyPipeline>&) mutable {
      (void)out.try_send({kind, action});
    };
  }
  return r;
}

struct Events {
  std::vector<std::string> take(std::size_t n, Receiver<HotkeyEvent>& rx) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto e = rx.recv_until(Clock::real().now() + 5s, Clock::real());
      if (!e) break;
      out.push_back(to_string(e.value()));
    }
    return out;
  }
};

TEST(X11KeySource, PhysicalKeysAndInjectedKeysAreTold) {
  if (!testing::have_display()) GTEST_SKIP() << "no X display";
  testing::Desktop desktop;
  auto source = make_x11_key_source();
  ASSERT_TRUE(source->open().ok());
  desktop.physical(XK_a, true);
  EXPECT_TRUE(source->is_key_down(0x41));
  desktop.physical(XK_a, false);
  EXPECT_FALSE(source->is_key_down(0x41));
  desktop.injected(XK_b, true);
  desktop.injected(XK_b, false);
  std::vector<KeyEvent> seen;
  while (seen.size() < 4) {
    auto batch = source->wait(Clock::real().now() + 5s, Clock::real());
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
  desktop.open_window();

  HookStateCell cell;
  HotkeyServiceDeps deps;
  deps.cell = &cell;
  deps.make_key_source = [] { return make_x11_key_source(); };
  deps.host = std::make_shared<Host>();
  auto [tx, rx] = make_unbounded<HotkeyEvent>();
  deps.handlers = forwarding_handlers(std::move(tx));
  HotkeySlot slot(deps);
  ASSERT_TRUE(slot.arm({{0x4007, 0x52, "", HotkeyMode::Toggle, HotkeyAction::ReadSelection},
                        {0x400A, 0, "", HotkeyMode::PushToTalk, HotkeyAction::Dictate}})
                  .ok());

  // The grab is in place once the combination is no longer free for others.
  auto probe = make_x11_key_grab_probe();
  for (int i = 0; i < 500 && probe->is_free(7, 0x52); ++i) Clock::real().sleep_for(10ms);
  ASSERT_FALSE(probe->is_free(7, 0x52));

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
  slot.reset();
}

}  // namespace
}  // namespace murmelo
