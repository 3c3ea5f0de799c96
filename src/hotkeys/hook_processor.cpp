/*
 * Decides for each key event whether the system may still see it, and sends Pressed and Released
 * events for the bindings it engages or ends. process records the key first, then deals with
 * hotkey capture and pause, then with Esc, and last asks match_bindings. Which keys are down or
 * were swallowed is kept in the processor; held modifiers, bindings and the engaged toggle live in
 * the shared state from cell_, without which events pass. grabs derives the keys to claim from
 * that same state.
 */
#include "hotkeys/hook_processor.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"

namespace murmelo::hotkeys {
namespace vk = platform::vk;
namespace modbit = platform::modbit;
namespace {

void send(HookState& state, HotkeyEventKind kind, settings::HotkeyAction action) {
  send_hotkey_event(state.events, kind, action);
}

core::log::Field action_field(settings::HotkeyAction action) {
  return core::log::Field::plain("action", hotkey_action_name(action));
}

}  // namespace

// Always false for a chord without modifiers, so such a binding ends only with its own key.
bool is_chord_modifier(std::uint32_t key, std::uint32_t modifiers) {
  return (vk::modifier_bit(key) & modifiers) != 0;
}

bool is_single_modifier_or_lock_key(std::uint32_t key) { return vk::is_modifier_or_lock(key); }

// Follows the modes of match_bindings: a modifier-only chord is never swallowed and so adds no
// grab, and the modifiers are masked as in exact_modifiers. Bindings that share a key and
// modifiers give one entry. While paused the list is empty, even when Esc is asked for.
std::vector<platform::KeyGrab> grabs_for(const HookBindingList& bindings, bool paused, bool escape) {
  std::vector<platform::KeyGrab> out;
  if (paused) return out;
  auto add = [&](platform::KeyGrab g) {
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  };
  for (const auto& b : bindings) {
    if (b->virtual_key == 0) continue;
    if (is_single_modifier_or_lock_key(b->virtual_key)) {
      add({b->virtual_key, 0, true});
    } else {
      add({b->virtual_key, b->modifiers & modbit::kAll, false});
    }
  }
  if (escape) add({vk::kEscape, 0, true});
  return out;
}

KeyVerdict HookProcessor::process(const platform::KeyEvent& event) {
  // Set before any early return, so injected events and events without a state also count as
  // activity of the hook.
  clocks_.last_hook_event_ms = event.time_ms;
  clocks_.reinstall_streak = 0;

  auto state = cell_.get();
  // Injected events leave before the key records and modifier flags change, so synthesised
  // keystrokes cannot engage or end a binding.
  if (!state || event.injected) return KeyVerdict::Pass;

  // A key's repeats and its key-up share the fate of its press, so the focused window never sees half of
  // a key.
  const bool tracked = event.vk < down_.size();
  // This and the swallowed bit must be read before the update below: a key-up clears both bits,
  // yet still needs the verdict of its press.
  const bool repeat = event.down && tracked && down_.test(event.vk);
  const bool was_swallowed = tracked && swallowed_.test(event.vk);
  if (tracked) {
    if (event.down) {
      down_.set(event.vk);
    } else {
      down_.reset(event.vk);
      swallowed_.reset(event.vk);
    }
  }
  const KeyVerdict follow = was_swallowed ? KeyVerdict::Swallow : KeyVerdict::Pass;

  const bool capturing = flags_.capture && flags_.capture->active();
  if (capturing) {
    // A new hotkey is being captured: each key pressed with what is held is the chord the user means.
    track_modifier(*state, event);
    if (event.down && !repeat && event.vk != vk::kEscape && !is_single_modifier_or_lock_key(event.vk)) {
      // Example: K pressed while Ctrl is held reports the Ctrl bit with K. Modifiers and lock keys
      // alone, Esc and repeats report nothing.
      flags_.capture->report({held_modifiers(*state), event.vk});
    }
  }
  if (capturing || flags_.paused->load(std::memory_order_acquire)) {
    // Paused: nothing new starts, but a key let go still ends what its press began, so a push-to-talk
    // capture is not left recording and no Esc mark outlives its key.
    if (!event.down) {
      track_modifier(*state, event);
      if (event.vk == vk::kEscape) state->swallow_esc_up.store(false);
      (void)match_bindings(*state, event);
    }
    return follow;
  }

  // Must come before match_bindings, which compares held modifiers: the Shift press that completes
  // Ctrl+Shift has to be counted already.
  track_modifier(*state, event);

  if (event.vk == vk::kEscape) {
    if (event.down && !repeat) {
      if (auto toggle = state->take_engaged_toggle()) {
        core::log::info(kHotkeyTarget, "Esc → stop engaged toggle capture", {action_field(*toggle)});
        // A toggle binding sends no Released of its own. This one reaches the action's handler as
        // a release during its capture, which finishes it.
        send(*state, HotkeyEventKind::Released, *toggle);
        state->swallow_esc_up.store(true);
        if (tracked) swallowed_.set(event.vk);
        return KeyVerdict::Swallow;
      }
      if (flags_.speaking->load(std::memory_order_acquire)) {
        core::log::info(kHotkeyTarget, "Esc → stop speaking (key passed through)");
        // No return here: the Esc press goes on to the bindings, and is swallowed only if one of
        // them wants it.
        send(*state, HotkeyEventKind::Pressed, settings::HotkeyAction::StopSpeaking);
      }
    } else if (event.down) {
      if (was_swallowed) return KeyVerdict::Swallow;
    } else {
      // The exchange runs first so that the mark is cleared whatever the other test says. The mark
      // also survives forget_keys, which clears only the processor's own bits.
      const bool marked = state->swallow_esc_up.exchange(false);
      if (marked || was_swallowed) return KeyVerdict::Swallow;
    }
  }

  const bool wanted = match_bindings(*state, event);
  // The answer of match_bindings decides only a first press; repeats and key-ups keep the verdict
  // that press was given.
  if (!event.down || repeat) return follow;
  if (wanted && tracked) swallowed_.set(event.vk);
  return wanted ? KeyVerdict::Swallow : KeyVerdict::Pass;
}

// Returns whether a binding claims the key. The loop does not stop at a match, so one event can
// drive several bindings. The exchange on engaged lets only the first matching key-down send
// Pressed, and only the first ending key-up send Released, however often the key repeats.
bool HookProcessor::match_bindings(HookState& state, const platform::KeyEvent& event) {
  bool wanted = false;
  std::shared_lock lock(state.bindings_lock);
  for (const auto& binding_ptr : state.bindings) {
    HookBinding& b = *binding_ptr;
    const auto key = event.vk;
    if (b.virtual_key == 0) {
      // Mode 1: a modifier-only chord, pressed by any key-down that completes it; never swallowed.
      if (event.down) {
        if (exact_modifiers(state, b.modifiers) && !b.engaged.exchange(true)) {
          core::log::info(kHotkeyTarget, "Mode1 chord engaged → Pressed",
                          {{"vk", key}, {"mods", b.modifiers}, {"ptt", b.push_to_talk}});
          // The toggle is marked before the event is sent. In the other order, a handler whose
          // start fails could clear the toggle first, and the mark set afterwards would stand for
          // no capture.
          toggle_bookkeeping(state, b);
          send(state, HotkeyEventKind::Pressed, b.action);
        }
      } else if (is_chord_modifier(key, b.modifiers) && b.engaged.exchange(false)) {
        core::log::info(kHotkeyTarget, "Mode1 chord released (modifier keyup)",
                        {{"vk_event", key}, {"ptt", b.push_to_talk}});
        if (b.push_to_talk) send(state, HotkeyEventKind::Released, b.action);
      }
    } else if (is_single_modifier_or_lock_key(b.virtual_key) && key == b.virtual_key) {
      // Mode 2: a modifier or lock key alone, kept from the system whatever else is held.
      wanted = true;
      if (event.down) {
        if (!b.engaged.exchange(true)) {
          core::log::info(kHotkeyTarget, "Mode2 key down → Pressed", {{"vk", key}});
          toggle_bookkeeping(state, b);
          send(state, HotkeyEventKind::Pressed, b.action);
        }
      } else if (b.engaged.exchange(false) && b.push_to_talk) {
        core::log::info(kHotkeyTarget, "Mode2 key up + PTT → Released");
        send(state, HotkeyEventKind::Released, b.action);
      }
    } else if (event.down) {
      // Mode 3: a key with exactly its modifiers.
      if (key == b.virtual_key && exact_modifiers(state, b.modifiers)) {
        wanted = true;
        if (!b.engaged.exchange(true)) {
          core::log::info(kHotkeyTarget, "Mode3 chord matched → Pressed",
                          {{"vk", key}, {"mods", b.modifiers}});
          toggle_bookkeeping(state, b);
          send(state, HotkeyEventKind::Pressed, b.action);
        }
      }
    } else {
      const bool trigger_release = key == b.virtual_key;
      const bool modifier_release = is_chord_modifier(key, b.modifiers);
      // Whichever key goes up first ends the chord. With Ctrl+K, letting go of Ctrl sends
      // Released, and the later K key-up finds engaged already false and sends nothing.
      if ((trigger_release || modifier_release) && b.engaged.exchange(false)) {
        if (b.push_to_talk) {
          core::log::info(kHotkeyTarget, "Mode3 chord released",
                          {{"vk_event", key},
                           {"trigger_release", trigger_release},
                           {"modifier_release", modifier_release}});
          send(state, HotkeyEventKind::Released, b.action);
        }
        if (trigger_release) wanted = true;
      }
    }
  }
  return wanted;
}

// Both sides of a modifier give the same bit, so Ctrl still counts as held when one of two Ctrl
// keys is let go.
std::uint32_t HookProcessor::held_modifiers(const HookState& s) {
  std::uint32_t bits = 0;
  if (s.alt_left || s.alt_right) bits |= modbit::kAlt;
  if (s.ctrl_left || s.ctrl_right) bits |= modbit::kCtrl;
  if (s.shift_left || s.shift_right) bits |= modbit::kShift;
  if (s.win_left || s.win_right) bits |= modbit::kWin;
  return bits;
}

// Extra modifiers rule a match out: a Ctrl+K binding does not fire while Shift is held too, and a
// binding with no modifiers needs none held.
bool HookProcessor::exact_modifiers(const HookState& s, std::uint32_t modifiers) {
  return held_modifiers(s) == (modifiers & modbit::kAll);
}

void HookProcessor::track_modifier(HookState& s, const platform::KeyEvent& event) {
  if (bool* flag = modifier_side_flag(s, event.vk)) *flag = event.down;
}

// Example: a Dictate press sets the toggle, an Edit Mode press then leaves it as it is, and a
// second Dictate press clears it. This agrees with capture_action, which ignores Edit Mode during
// a dictation.
void HookProcessor::toggle_bookkeeping(HookState& state, const HookBinding& binding) {
  if (binding.push_to_talk) return;
  if (binding.action != settings::HotkeyAction::Dictate && binding.action != settings::HotkeyAction::EditMode)
    return;
  state.update_engaged_toggle([&](std::optional<settings::HotkeyAction>& toggle) {
    if (!toggle) {
      toggle = binding.action;
    } else if (*toggle == binding.action) {
      toggle.reset();
    }
  });
}

// Taking the toggle on an Esc press empties it, so the key-up mark keeps Esc wanted until that key
// is let go.
bool HookProcessor::wants_escape() const {
  auto state = cell_.get();
  return state && (state->engaged_toggle().has_value() || state->swallow_esc_up.load());
}

std::vector<platform::KeyGrab> HookProcessor::grabs() const {
  auto state = cell_.get();
  if (!state) return {};
  HookBindingList bindings;
  {
    std::shared_lock lock(state->bindings_lock);
    // Copies the list of pointers, so the lock is not held while the grabs are built.
    bindings = state->bindings;
  }
  const bool quiet =
      flags_.paused->load(std::memory_order_acquire) || (flags_.capture && flags_.capture->active());
  return grabs_for(bindings, quiet, wants_escape());
}

// A key still held afterwards counts as newly pressed at its next repeat. The modifier flags and
// engaged bindings belong to the shared state and are left as they are.
void HookProcessor::forget_keys() {
  down_.reset();
  swallowed_.reset();
}

}  // namespace murmelo::hotkeys
