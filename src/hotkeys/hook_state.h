// The state the hotkey service, the hook thread and the pipeline share: the armed bindings, the hook's
// record of held modifiers, the engaged toggle capture, and the channel that carries hotkey events to the
// forwarder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "platform/keys.h"
#include "settings/settings.h"

namespace murmelo::hotkeys {

inline constexpr char kHotkeyTarget[] = "murmelo_lib::services::hotkey";
inline constexpr std::size_t kHotkeyChannelCapacity = 64;

enum class HotkeyEventKind : std::uint8_t { Pressed = 0, Released = 1 };

struct HotkeyEvent {
  HotkeyEventKind kind = HotkeyEventKind::Pressed;
  settings::HotkeyAction action = settings::HotkeyAction::Dictate;
  bool operator==(const HotkeyEvent&) const = default;
};

std::string_view hotkey_action_name(settings::HotkeyAction action);
// "Pressed(Dictate)", "Released(StopSpeaking)".
std::string to_string(const HotkeyEvent& event);

// One armed binding.
struct HookBinding {
  std::uint32_t modifiers = 0;    // as stored; only the Alt/Ctrl/Shift/Win bits take part in matching
  std::uint32_t virtual_key = 0;  // 0: a modifier-only chord
  bool push_to_talk = false;
  std::atomic<bool> engaged{false};  // fired Pressed, release not seen yet
  settings::HotkeyAction action = settings::HotkeyAction::Dictate;
};

using HookBindingList = std::vector<std::shared_ptr<HookBinding>>;

// One binding of the settings as the hook needs it.
struct BindingSpec {
  std::uint32_t modifiers = 0;
  std::uint32_t virtual_key = 0;
  settings::HotkeyAction action = settings::HotkeyAction::Dictate;
  bool push_to_talk = false;
};

std::vector<BindingSpec> binding_specs(const std::vector<settings::HotkeyConfig>& bindings);

// One armed binding per `BindingSpec`, in order, none engaged. A modifier-only chord without a modifier would
// fire on every key and never be let go: it is left out with a warning.
HookBindingList build_hook_bindings(const std::vector<BindingSpec>& specs);

// Process-wide flags the hook reads: the pipeline's paused flag and "speech is playing".
std::atomic<bool>& pipeline_paused_flag();
std::atomic<bool>& tts_speaking_flag();

// A key pressed while a new hotkey is being captured: the Alt/Ctrl/Shift/Win bits held with it, and the key.
struct CapturedChord {
  std::uint32_t modifiers = 0;
  std::uint32_t virtual_key = 0;
  bool operator==(const CapturedChord&) const = default;
};
using ChordListener = std::function<void(const CapturedChord&)>;
class HookStateCell;

// The capture of a new hotkey by the settings page. While it runs no binding fires and no key is taken from
// the focused window, so the page sees the program's own chords as keys; and every chord pressed anywhere
// goes to the listener, so one that another program takes before the page can see it is still known.
class HotkeyCapture {
 public:
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Hands `chord` to the listener, if a capture runs. Called on the hook thread: the listener returns at
  // once.
  void report(const CapturedChord& chord) const;

 private:
  friend void set_hotkey_capture(ChordListener listener, HookStateCell& cell);
  std::atomic<bool> active_{false};
  mutable std::mutex mutex_;
  ChordListener listener_;
};

HotkeyCapture& hotkey_capture();

struct HookState {
  explicit HookState(core::Sender<HotkeyEvent> sender, HookBindingList list = {})
      : events(std::move(sender)), bindings(std::move(list)) {}

  // Swaps the armed list; engaged push-to-talk bindings of the old list send their Released, since their
  // key-up will find only the new list. Returns the number armed.
  std::size_t replace_bindings(HookBindingList list);

  // Takes the engaged toggle (leaving none).
  std::optional<settings::HotkeyAction> take_engaged_toggle();
  std::optional<settings::HotkeyAction> engaged_toggle() const;
  // Called with the lock of `engaged_toggle` held for one read-modify-write.
  void update_engaged_toggle(const std::function<void(std::optional<settings::HotkeyAction>&)>& change);
  // Called (outside any lock) whenever something the key grabs follow changes off the hook thread's own
  // events: the engaged toggle, the paused flag. The hook thread installs it to bring its grabs in line.
  void set_grab_observer(std::function<void()> observer);
  void notify_grab_observer();

  core::Sender<HotkeyEvent> events;
  mutable std::shared_mutex bindings_lock;
  HookBindingList bindings;  // under bindings_lock

  // The hook's own record of held modifiers; written only on the hook thread.
  bool alt_left = false, alt_right = false, ctrl_left = false, ctrl_right = false;
  bool shift_left = false, shift_right = false, win_left = false, win_right = false;

  std::atomic<bool> swallow_esc_up{false};

 private:
  mutable std::mutex toggle_lock_;
  std::optional<settings::HotkeyAction> engaged_toggle_;
  std::mutex observer_lock_;
  std::function<void()> grab_observer_;
};

// One side of one modifier: the hook's flag for it, the key that holds it and the binding bit it stands for.
// The one table the hook and its watchdog read.
struct ModifierSide {
  bool HookState::*flag;
  std::uint32_t vk;
  std::uint32_t bit;
};
inline constexpr std::array<ModifierSide, 8> kModifierSides = {{
    {&HookState::alt_left, platform::vk::kLMenu, platform::modbit::kAlt},
    {&HookState::alt_right, platform::vk::kRMenu, platform::modbit::kAlt},
    {&HookState::ctrl_left, platform::vk::kLControl, platform::modbit::kCtrl},
    {&HookState::ctrl_right, platform::vk::kRControl, platform::modbit::kCtrl},
    {&HookState::shift_left, platform::vk::kLShift, platform::modbit::kShift},
    {&HookState::shift_right, platform::vk::kRShift, platform::modbit::kShift},
    {&HookState::win_left, platform::vk::kLWin, platform::modbit::kWin},
    {&HookState::win_right, platform::vk::kRWin, platform::modbit::kWin},
}};

// The flag a key's event sets or clears; a code without a side (Shift, Ctrl, Alt) counts as the left key.
// Null for a key that is not a modifier.
bool* modifier_side_flag(HookState& state, std::uint32_t vk);

// The binding bits of the modifiers the hook has down, on either side.
std::uint32_t held_modifiers(const HookState& state);

// Sends without ever waiting; a full channel or a gone receiver loses the event with a warning.
void send_hotkey_event(core::Sender<HotkeyEvent>& events, HotkeyEventKind kind,
                       settings::HotkeyAction action);

// The process-wide hook state: set once by the first successful start, never replaced.
class HookStateCell {
 public:
  static HookStateCell& global();

  std::shared_ptr<HookState> get() const;
  // False when a state is already set.
  bool set(std::shared_ptr<HookState> state);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<HookState> state_;
};

// Sets the paused flag and tells the hook thread, which gives the bound keys back to other programs while
// paused and takes them again on resume.
void set_pipeline_paused(bool paused, HookStateCell& cell = HookStateCell::global());

// Starts the capture of a new hotkey with `listener`, or ends it with an empty one, and tells the hook
// thread, which gives the bound keys back to other windows for the capture and takes them again after it.
void set_hotkey_capture(ChordListener listener, HookStateCell& cell = HookStateCell::global());

// Marks no toggle capture engaged, so a later Esc no longer stops one that already ended. The pipeline
// calls it whenever a capture ends, is abandoned, or a press left no capture running.
void clear_engaged_toggle(HookStateCell& cell = HookStateCell::global());

}  // namespace murmelo::hotkeys
