// The injector adapter on the hotkey subsystem's injection, over the fake clipboard.
#include "pipeline/desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/thread.h"
#include "platform/desktop_fake.h"

namespace murmelo::pipeline {
namespace {

// Both halves use one injector, so the failed second copy has to leave the text remembered from
// the first in place.
TEST(DeskInjector, CopiesThroughTheClipboardAndReportsItsFailureAsSuch) {
  auto keyboard = std::make_shared<platform::FakeKeyboard>();
  platform::FakeClipboard clipboard;
  platform::FakeFocusedWindow focus;
  core::FakeClock clock;
  // The factory holds the shared_ptr by value, so each synthesiser it makes works on the same fake
  // keyboard.
  hotkeys::Synthesisers synths{[keyboard]() -> core::Result<std::unique_ptr<platform::InputSynth>> {
    return std::unique_ptr<platform::InputSynth>(std::make_unique<platform::FakeInputSynth>(keyboard));
  }};
  DeskInjector injector(hotkeys::InjectionDesk{clipboard, synths, focus, clock});

  ASSERT_TRUE(injector.copy_to_clipboard("from the pipeline").ok());
  EXPECT_EQ(clipboard.contents().text, "from the pipeline");
  EXPECT_EQ(injector.last_clipboard_write(), "from the pipeline");

  // Another program holds the clipboard: the write gives up after its retries.
  clipboard.write_failure = "held by another party";
  std::atomic<bool> done{false};
  core::Status copied;
  // The retries sleep on the fake clock, which this thread advances, so the copy needs a thread of
  // its own.
  core::NamedThread copier = core::NamedThread::start("copier", [&] {
                               copied = injector.copy_to_clipboard("second");
                               done = true;
                             }).value();
  // Each pass waits for the copier to sleep, then moves the clock 10 ms; the loop also ends if no
  // sleeper turns up.
  while (!done && clock.wait_for_sleepers(1, std::chrono::milliseconds(100))) {
    clock.advance(std::chrono::milliseconds(10));
  }
  // copied is not atomic, so it is read only after the join.
  copier.join();
  ASSERT_FALSE(copied.ok());
  EXPECT_TRUE(hotkeys::is_clipboard_write_failed(copied.error()));
  EXPECT_EQ(injector.last_clipboard_write(), "from the pipeline");
}

}  // namespace
}  // namespace murmelo::pipeline
