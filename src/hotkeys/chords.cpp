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

namespace {

bool is_ctrl(std::uint32_t k) { return k == vk::kControl || k == vk::kLControl || k == vk::kRControl; }
bool opens_menu(std::uint32_t k) {
  return k == vk::kMenu || k == vk::kLMenu || k == vk::kRMenu || k == vk::kLWin || k == vk::kRWin;
}
bool contains(const std::vector<std::uint32_t>& keys, std::uint32_t k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

const std::vector<std::uint32_t>& user_modifiers() {
  static const std::vector<std::uint32_t> keys = {vk::kLShift, vk::kRShift, vk::kLMenu,    vk::kRMenu,
                                                  vk::kLWin,   vk::kRWin,   vk::kLControl, vk::kRControl};
  return keys;
}

LiftedKeys LiftedKeys::lift(platform::InputSynth& synth, const std::vector<std::uint32_t>& held,
                            bool ctrl_down) {
  LiftedKeys lifted;
  for (auto k : held) {
    if (!is_ctrl(k)) lifted.keys_.push_back(k);
  }
  for (auto k : held) {
    if (is_ctrl(k)) lifted.keys_.push_back(k);
  }
  const bool user_ctrl = std::any_of(held.begin(), held.end(), is_ctrl);
  const bool guard = !ctrl_down && !user_ctrl && std::any_of(held.begin(), held.end(), opens_menu);
  if (guard) (void)synth.press(vk::kControl);
  // Failures here are not the chord's: the events that follow are sent in any case.
  for (auto k : lifted.keys_) (void)synth.release(k);
  if (guard) (void)synth.release(vk::kControl);
  return lifted;
}

bool LiftedKeys::put_back(platform::InputSynth& synth) const {
  if (keys_.empty()) return false;
  std::vector<std::uint32_t> asked = keys_;
  asked.insert(asked.end(), {vk::kControl, vk::kLControl, vk::kRControl});
  const std::vector<std::uint32_t> down_now = synth.keys_down(asked);
  bool any = false;
  bool ctrl = std::any_of(down_now.begin(), down_now.end(), is_ctrl);
  for (auto k : keys_) {
    if (!contains(down_now, k)) continue;
    (void)synth.press_held(k);
    any = true;
  }
  // A lone Alt or Win press and release would open a menu; a Ctrl click in between keeps it from doing so.
  if (any && !ctrl) {
    (void)synth.press(vk::kControl);
    (void)synth.release(vk::kControl);
  }
  return any;
}

core::Status send_ctrl_chord(platform::InputSynth& synth, char key) {
  // The keyboards are looked at twice, once before the chord and once after the click, each time for all
  // the keys at once: every look is a round trip to the desktop on the way to the pasted text.
  // Held modifiers, in the order Shift, Alt, Win; each side separately, since the key the user holds is
  // the one to let go and press again. A Ctrl the user holds stays as it is: the chord's own Ctrl goes
  // down beside it (on the other key where the system has one), so letting go of either leaves the other.
  const std::vector<std::uint32_t> held =
      synth.keys_down({vk::kLShift, vk::kRShift, vk::kLMenu, vk::kRMenu, vk::kLWin, vk::kRWin});

  // The chord's events go out back to back, and the chord returns once the system has taken them all.
  synth.begin_batch();
  if (auto s = synth.press(vk::kControl); !s) {
    (void)synth.end_batch();
    return core::Error("ctrl down: " + s.error().to_string());
  }
  const LiftedKeys lifted = LiftedKeys::lift(synth, held, true);

  std::optional<core::Error> click_error;
  if (auto s = synth.click_char(static_cast<char32_t>(static_cast<unsigned char>(key))); !s) {
    click_error = core::Error(std::string(1, key) + " click: " + s.error().to_string());
  }
  std::optional<core::Error> up_error;
  if (auto s = synth.release(vk::kControl); !s) up_error = core::Error("ctrl up: " + s.error().to_string());
  (void)lifted.put_back(synth);
  // Unconfirmed, the Ctrl release may not have arrived.
  if (auto s = synth.end_batch(); !s && !click_error && !up_error) {
    up_error = core::Error("ctrl up: " + s.error().to_string());
  }
  if (click_error) return std::move(*click_error);
  if (up_error) return std::move(*up_error);
  return {};
}

}  // namespace murmelo::hotkeys
