/*
 * Corrects hook state that has drifted from the real keyboard and brings back a lost key source.
 * Each tick first repairs modifier flags and engaged bindings, then retries the installation if
 * the source is gone and the back-off has passed. The flags and bindings live in the shared
 * HookState, which is fetched from the cell on each use and may be absent. Clearing an engaged
 * push-to-talk binding also sends Released, so that its listener is not left waiting for a key-up.
 */
#include "hotkeys/watchdog.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"

namespace murmelo::hotkeys {
namespace modbit = platform::modbit;
namespace {

core::log::Field action_field(settings::HotkeyAction action) {
  return core::log::Field::plain("action", hotkey_action_name(action));
}

}  // namespace

std::uint32_t reinstall_backoff_ms(std::uint32_t streak) {
  // Streak 0 gives 10,000 ms and 5 gives 320,000; 6 would give 640,000 and is cut to 600,000.
  // Limiting the shift keeps a large streak from shifting past the integer's width.
  const std::uint64_t backoff = 10'000ULL << std::min<std::uint32_t>(streak, 6);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(backoff, 600'000));
}

bool HookWatchdog::binding_stale(const HookState& s, const HookBinding& b) {
  if (!b.engaged.load()) return false;
  // A binding with a key is judged by that key alone, from the queried keyboard state. Only
  // modifier-only chords go on to the flags below: Ctrl+Win with just Ctrl held leaves the Win bit
  // set, so it is stale.
  if (b.virtual_key != 0) return !keys_.is_key_down(b.virtual_key);
  // A required modifier that the hook has up on both sides.
  return (b.modifiers & modbit::kAll & ~held_modifiers(s)) != 0;
}

void HookWatchdog::repair_key_state() {
  auto state = cell_.get();
  if (!state) return;
  bool stale = false;
  for (const auto& side : kModifierSides) {
    if ((*state).*side.flag && !keys_.is_key_down(side.vk)) stale = true;
  }
  {
    std::shared_lock lock(state->bindings_lock);
    for (const auto& b : state->bindings) stale = stale || binding_stale(*state, *b);
  }
  if (!stale) {
    // One clean look cancels the suspicion, so two stale looks with a clean one between them
    // repair nothing.
    stale_pending_ = false;
    return;
  }
  // Stale state must be seen on two ticks in a row before anything changes.
  if (!stale_pending_) {
    stale_pending_ = true;
    return;
  }
  stale_pending_ = false;
  // Flags are cleared before the bindings are examined, because binding_stale reads them for
  // modifier-only chords; such a chord is then released in this same tick.
  for (const auto& side : kModifierSides) {
    if ((*state).*side.flag && !keys_.is_key_down(side.vk)) {
      (*state).*side.flag = false;
      core::log::debug(kHotkeyTarget, "watchdog cleared stale modifier", {{"vk", side.vk}});
    }
  }
  std::shared_lock lock(state->bindings_lock);
  for (const auto& b : state->bindings) {
    // The exchange lets only one caller see the true value, so a binding that is disengaged
    // elsewhere in the meantime does not get a second Released from here.
    if (!binding_stale(*state, *b) || !b->engaged.exchange(false)) continue;
    if (b->push_to_talk) {
      core::log::info(kHotkeyTarget, "watchdog: stale chord → Released", {action_field(b->action)});
      send_hotkey_event(state->events, HotkeyEventKind::Released, b->action);
    } else {
      core::log::debug(kHotkeyTarget, "watchdog cleared stale chord flag", {action_field(b->action)});
    }
  }
}

bool HookWatchdog::needs_ticks() const {
  if (!installed_ || stale_pending_) return true;
  auto state = cell_.get();
  if (!state) return false;
  for (const auto& side : kModifierSides) {
    if ((*state).*side.flag) return true;
  }
  std::shared_lock lock(state->bindings_lock);
  return std::any_of(state->bindings.begin(), state->bindings.end(),
                     [](const auto& b) { return b->engaged.load(); });
}

void HookWatchdog::tick(std::uint32_t now_ms) {
  repair_key_state();

  // The X key source cannot go silent while its connection lives: only a lost one is re-installed.
  auto& streak = clocks_.reinstall_streak;
  // The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFF00 to 0x100 is
  // 512 ms.
  if (installed_ || now_ms - last_attempt_ms_ < reinstall_backoff_ms(streak)) return;
  // Raised before the attempt, so a failure logs the delay that really follows: the first try
  // comes after 10 s, the next 20 s later if the streak began at 0.
  bump(streak);
  attempt_reinstall(now_ms);
}

void HookWatchdog::bump(std::uint32_t& streak) {
  // Stops at the maximum, since wrapping to 0 would drop the back-off to its shortest.
  if (streak != std::numeric_limits<std::uint32_t>::max()) ++streak;
}

void HookWatchdog::attempt_reinstall(std::uint32_t now_ms) {
  last_attempt_ms_ = now_ms;
  auto status = reinstall_();
  if (status.ok()) {
    installed_ = true;
    failure_logged_ = false;
    clocks_.last_hook_event_ms = now_ms;
    core::log::info(kHotkeyTarget, "keyboard hook re-installed");
    return;
  }
  installed_ = false;
  const auto next = reinstall_backoff_ms(clocks_.reinstall_streak);
  // One error line per outage; the retries after it are quiet.
  if (!failure_logged_) {
    failure_logged_ = true;
    core::log::error(kHotkeyTarget, "hook re-install failed: " + status.error().to_string(),
                     {{"next_try_ms", next}});
  } else {
    core::log::debug(kHotkeyTarget, "hook re-install failed again: " + status.error().to_string(),
                     {{"next_try_ms", next}});
  }
}

void HookWatchdog::hook_lost(std::uint32_t now_ms) {
  // Repeated loss notices are ignored, as each would otherwise restart the back-off and postpone
  // the retry.
  if (!installed_) return;
  installed_ = false;
  // The first attempt comes one back-off after the loss.
  last_attempt_ms_ = now_ms;
}

void HookWatchdog::reset_key_state(std::string_view why) {
  auto state = cell_.get();
  if (!state) return;
  // Unlike repair_key_state, this neither queries the keyboard nor waits for a second look.
  for (const auto& side : kModifierSides) (*state).*side.flag = false;
  state->swallow_esc_up.store(false);
  {
    std::shared_lock lock(state->bindings_lock);
    for (const auto& b : state->bindings) {
      // The exchange comes first in the condition so that every binding is disengaged, while only
      // push-to-talk ones that were engaged send Released.
      if (b->engaged.exchange(false) && b->push_to_talk) {
        core::log::info(kHotkeyTarget, "stale PTT chord → Released", {action_field(b->action), {"why", why}});
        send_hotkey_event(state->events, HotkeyEventKind::Released, b->action);
      }
    }
  }
  core::log::debug(kHotkeyTarget, "hook key-state reset", {{"why", why}});
}

}  // namespace murmelo::hotkeys
