#include "hotkeys/chords.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;

std::uint64_t Synthesisers::next_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter++;
}

core::Status Synthesisers::with_synthesiser(const std::function<core::Status(platform::InputSynth&)>& op) {
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<platform::InputSynth>> slots;
  auto& slot = slots[id_];
  if (!slot) {
    auto made = factory_();
    if (!made) return std::move(made).error();
    slot = std::move(made).value();
  }
  return op(*slot);
}

core::Status send_ctrl_chord(platform::InputSynth& synth, char key) {
  // Held modifiers, in the order Shift, Alt, Win; each side separately, since the key the user holds is
  // the one to let go and press again.
  // The keyboards are looked at twice, once before the chord and once after the click, each time for all
  // the keys at once: every look is a round trip to the desktop on the way to the pasted text.
  const std::vector<std::uint32_t> before =
      synth.keys_down({vk::kLShift, vk::kRShift, vk::kLMenu, vk::kRMenu, vk::kLWin, vk::kRWin, vk::kControl});
  std::vector<std::uint32_t> held(before.begin(), before.end());
  const bool user_ctrl = !held.empty() && held.back() == vk::kControl;
  if (user_ctrl) held.pop_back();

  // The chord's events go out back to back, and the chord returns once the system has taken them all.
  synth.begin_batch();
  if (!user_ctrl) {
    if (auto s = synth.press(vk::kControl); !s) {
      (void)synth.end_batch();
      return core::Error("ctrl down: " + s.error().to_string());
    }
  }
  for (auto k : held) (void)synth.release(k);

  std::optional<core::Error> click_error;
  if (auto s = synth.click_char(static_cast<char32_t>(static_cast<unsigned char>(key))); !s) {
    click_error = core::Error(std::string(1, key) + " click: " + s.error().to_string());
  }
  std::vector<std::uint32_t> asked = held;
  asked.push_back(vk::kControl);
  const std::vector<std::uint32_t> after = synth.keys_down(asked);
  const auto still_down = [&](std::uint32_t k) {
    return std::find(after.begin(), after.end(), k) != after.end();
  };
  std::optional<core::Error> up_error;
  // A Ctrl the user went on to hold is theirs to let go.
  const bool ctrl_now = still_down(vk::kControl);
  const bool ctrl_ours = !user_ctrl && !ctrl_now;
  if (ctrl_ours) {
    if (auto s = synth.release(vk::kControl); !s) up_error = core::Error("ctrl up: " + s.error().to_string());
  }
  bool pressed_again = false;
  for (auto k : held) {
    if (!still_down(k)) continue;
    (void)synth.press_held(k);
    pressed_again = true;
  }
  // A lone Alt or Win press and release would open a menu; a Ctrl click in between keeps it from doing so.
  if (pressed_again && !ctrl_now) {
    (void)synth.press(vk::kControl);
    (void)synth.release(vk::kControl);
  }
  // Unconfirmed, the Ctrl release (or, when Ctrl is the user's, the click) may not have arrived.
  if (auto s = synth.end_batch(); !s && !click_error && !up_error) {
    if (ctrl_ours) {
      up_error = core::Error("ctrl up: " + s.error().to_string());
    } else {
      click_error = core::Error(std::string(1, key) + " click: " + s.error().to_string());
    }
  }
  if (click_error) return std::move(*click_error);
  if (up_error) return std::move(*up_error);
  return {};
}

}  // namespace murmelo::hotkeys
