// The keyboard hook's decision for every key event of the desktop: keep the record of held modifiers,
// apply the Esc rules, match the armed bindings in their three modes, send hotkey events, and say whether
// the key is kept from the focused window. Pure logic: it runs on the hook thread and never waits.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <vector>

#include "hotkeys/hook_state.h"
#include "platform/key_source.h"

namespace murmelo::hotkeys {

// The hook's liveness record, read by the watchdog on the same thread.
struct HookClocks {
  std::uint32_t last_hook_event_ms = 0;
  std::uint32_t reinstall_streak = 0;
};

struct HookFlags {
  const std::atomic<bool>* paused = &pipeline_paused_flag();
  const std::atomic<bool>* speaking = &tts_speaking_flag();
  const HotkeyCapture* capture = &hotkey_capture();
};

enum class KeyVerdict { Pass = 1, Swallow };

// True when `key` is a modifier key whose bit `modifiers` requires.
bool is_chord_modifier(std::uint32_t key, std::uint32_t modifiers);
// Mode 2 keys: a binding on one of them matches that key alone.
bool is_single_modifier_or_lock_key(std::uint32_t key);

// The key combinations to take from the focused window ahead of time. X decides at the press who gets a
// key, from grabs made before it, so the grabs must cover exactly the presses `process` swallows: a key
// with exactly its modifiers, a modifier or lock key alone with any, Esc with any while `escape`. A
// modifier-only chord is never kept and takes none; paused (or while a new hotkey is captured), every key
// passes, so nothing is taken (a key already held under a grab stays ours until it is let go, as its
// verdicts do).
std::vector<platform::KeyGrab> grabs_for(const HookBindingList& bindings, bool paused, bool escape);

class HookProcessor {
 public:
  HookProcessor(HookStateCell& cell, HookClocks& clocks, HookFlags flags = {})
      : cell_(cell), clocks_(clocks), flags_(flags) {}

  KeyVerdict process(const platform::KeyEvent& event);

  // Whether Esc must be kept from the focused window now: a toggle capture is engaged, or an Esc whose
  // press stopped one is still held.
  bool wants_escape() const;

  // The grabs the verdicts need right now: `grabs_for` over the armed list, the paused flag (or a running
  // hotkey capture) and the Esc rules this processor applies.
  std::vector<platform::KeyGrab> grabs() const;

  // Forgets which keys are down, as after a session change: the next press of any key is a new press.
  void forget_keys();

 private:
  bool match_bindings(HookState& state, const platform::KeyEvent& event);
  static bool exact_modifiers(const HookState& state, std::uint32_t modifiers);
  static std::uint32_t held_modifiers(const HookState& state);
  static void track_modifier(HookState& state, const platform::KeyEvent& event);
  static void toggle_bookkeeping(HookState& state, const HookBinding& binding);

  HookStateCell& cell_;
  HookClocks& clocks_;
  HookFlags flags_;
  std::bitset<256> down_;       // keys this hook saw go down and not up
  std::bitset<256> swallowed_;  // of those, the ones whose press was kept: repeats and the up follow it
};

}  // namespace murmelo::hotkeys
