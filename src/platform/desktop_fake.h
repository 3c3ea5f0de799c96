// Fakes of the input synthesiser, the clipboard, the focused window and the focus hand-back for tests.
// The synthesiser writes every event into a shared journal ("down 0x11", "up 0x11", "click v", "type ab"),
// can be told which keys are physically down and which step fails, and can run an action on a click (the
// window copying its selection on Ctrl+C).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/focused_window.h"
#include "platform/front_window.h"
#include "platform/input_synth.h"

namespace murmelo::platform {

struct FakeKeyboard {
  std::mutex mutex;
  std::vector<std::string> journal;
  std::set<std::uint32_t> physically_down;
  std::set<std::string> failing;  // "down 0x11", "click v", "up 0x11", "type", "end batch"
  std::function<void(char32_t)> on_click;
  int synths_made = 0;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(journal, {});
  }
};

class FakeInputSynth final : public InputSynth {
 public:
  explicit FakeInputSynth(std::shared_ptr<FakeKeyboard> keyboard);
  ~FakeInputSynth() override;

  core::Status press(std::uint32_t vk) override;
  core::Status release(std::uint32_t vk) override;
  core::Status press_held(std::uint32_t vk) override;
  core::Status click_char(char32_t ch) override;
  core::Status type_text(std::string_view text) override;
  bool is_key_down(std::uint32_t vk) override;
  core::Status end_batch() override;

 private:
  core::Status step(const std::string& what, const std::string& failure_key);
  std::shared_ptr<FakeKeyboard> keyboard_;
  std::set<std::uint32_t> pressed_;
};

class FakeClipboard final : public Clipboard {
 public:
  core::Result<std::string> read_text() override;
  core::Result<std::string> read_png() override;
  core::Result<std::string> read_primary_text() override;
  core::Status write(ClipboardContents contents) override;
  std::uint64_t sequence() override;

  // As another program would: replaces the contents and moves the sequence on.
  void set(ClipboardContents contents);
  ClipboardContents contents();

  std::mutex mutex;
  ClipboardContents held;
  std::optional<std::string> primary;
  std::optional<std::string> write_failure;
  std::uint64_t seq = 1;
  int writes = 0;
};

class FakeFocusedWindow final : public FocusedWindowSource {
 public:
  FocusedWindow read() override { return window; }
  FocusedWindow window;
};

// Counts the requests and answers success while `has_window`.
class FakeForeignWindowFocus final : public ForeignWindowFocus {
 public:
  core::Status refocus() override;
  bool has_window = true;
  int requests = 0;
};

}  // namespace murmelo::platform
