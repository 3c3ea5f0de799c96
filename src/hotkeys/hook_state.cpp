/*
 * Builds armed bindings from the settings, holds what the hook and the pipeline share, and sends
 * hotkey events without waiting. Settings pass through `binding_specs` and `build_hook_bindings`
 * into a `HookState`, whose list can later be swapped whole. A change of the toggle, the paused
 * flag or the capture ends in `notify_grab_observer`, called once the lock around that change is
 * released. Swapping the list does not notify, so its caller has to ask for new grabs.
 */
#include "hotkeys/hook_state.h"

#include "core/log.h"

namespace murmelo::hotkeys {

std::string_view hotkey_action_name(settings::HotkeyAction action) {
  auto index = static_cast<std::size_t>(action);
  return index < settings::kHotkeyActionNames.size() ? settings::kHotkeyActionNames[index]
                                                     : std::string_view("Unknown");
}

std::string to_string(const HotkeyEvent& event) {
  std::string out = event.kind == HotkeyEventKind::Pressed ? "Pressed(" : "Released(";
  out += hotkey_action_name(event.action);
  out += ')';
  return out;
}

std::vector<BindingSpec> binding_specs(const std::vector<settings::HotkeyConfig>& bindings) {
  std::vector<BindingSpec> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) {
    out.push_back({static_cast<std::uint32_t>(b.modifier_keys), static_cast<std::uint32_t>(b.virtual_key),
                   b.action, b.mode == settings::HotkeyMode::PushToTalk});
  }
  return out;
}

HookBindingList build_hook_bindings(const std::vector<BindingSpec>& specs) {
  HookBindingList out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    // Only the bits in `kAll` count here: key 0 with nothing but a foreign bit is refused, key 0
    // with `kAlt` is armed. The result can therefore be shorter than `specs`.
    if (spec.virtual_key == 0 && (spec.modifiers & platform::modbit::kAll) == 0) {
      core::log::warn(kHotkeyTarget, "binding without a key or modifier refused",
                      {core::log::Field::plain("action", hotkey_action_name(spec.action))});
      continue;
    }
    auto binding = std::make_shared<HookBinding>();
    binding->modifiers = spec.modifiers;
    binding->virtual_key = spec.virtual_key;
    binding->push_to_talk = spec.push_to_talk;
    binding->action = spec.action;
    out.push_back(std::move(binding));
  }
  return out;
}

bool* modifier_side_flag(HookState& state, std::uint32_t vk) {
  namespace key = platform::vk;
  // The table lists sided keys only, so a plain code is folded first: `kShift` becomes `kLShift`,
  // and its press and release reach the same flag, `shift_left`.
  const std::uint32_t sided = vk == key::kShift     ? key::kLShift
                              : vk == key::kControl ? key::kLControl
                              : vk == key::kMenu    ? key::kLMenu
                                                    : vk;
  for (const ModifierSide& side : kModifierSides) {
    if (side.vk == sided) return &(state.*side.flag);
  }
  return nullptr;
}

std::uint32_t held_modifiers(const HookState& state) {
  std::uint32_t held = 0;
  for (const ModifierSide& side : kModifierSides) {
    // Both sides share one bit, so with both Alt keys down, letting one go still leaves `kAlt`
    // held.
    if (state.*side.flag) held |= side.bit;
  }
  return held;
}

std::atomic<bool>& pipeline_paused_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& tts_speaking_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

HotkeyCapture& hotkey_capture() {
  static HotkeyCapture capture;
  return capture;
}

void HotkeyCapture::report(const CapturedChord& chord) const {
  // The listener runs with `mutex_` held, so once `set_hotkey_capture` returns, the former
  // listener is not running and will not be called again. For the same reason a listener must not
  // call `set_hotkey_capture` itself: it would wait on its own lock.
  std::lock_guard lock(mutex_);
  if (listener_) listener_(chord);
}

std::size_t HookState::replace_bindings(HookBindingList list) {
  HookBindingList old;
  // Counted now, because `list` is moved from below.
  std::size_t count = list.size();
  {
    // The exclusive lock covers the swap alone; logging and sending for the old list happen after
    // it, so they do not hold up readers of the new one.
    std::unique_lock lock(bindings_lock);
    old.swap(bindings);
    bindings = std::move(list);
  }
  for (const auto& binding : old) {
    // The exchange comes first so that toggle bindings are disengaged too, though only
    // push-to-talk ones send Released. It reads and clears in one step: of two threads exchanging
    // the same flag, one sees true.
    if (binding->engaged.exchange(false) && binding->push_to_talk) {
      core::log::info(kHotkeyTarget, "disarmed PTT chord → Released",
                      {core::log::Field::plain("action", hotkey_action_name(binding->action))});
      send_hotkey_event(events, HotkeyEventKind::Released, binding->action);
    }
  }
  return count;
}

std::optional<settings::HotkeyAction> HookState::take_engaged_toggle() {
  std::optional<settings::HotkeyAction> taken;
  {
    std::lock_guard lock(toggle_lock_);
    // Swapping with an empty optional reads and clears under one lock, so two callers cannot both
    // take the same toggle.
    taken.swap(engaged_toggle_);
  }
  if (taken) notify_grab_observer();
  return taken;
}

std::optional<settings::HotkeyAction> HookState::engaged_toggle() const {
  std::lock_guard lock(toggle_lock_);
  return engaged_toggle_;
}

void HookState::update_engaged_toggle(
    const std::function<void(std::optional<settings::HotkeyAction>&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(toggle_lock_);
    auto before = engaged_toggle_;
    change(engaged_toggle_);
    // Compared by value, so clearing a toggle that is already empty does not ring the observer.
    changed = before != engaged_toggle_;
  }
  if (changed) notify_grab_observer();
}

void HookState::set_grab_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_lock_);
  grab_observer_ = std::move(observer);
}

void HookState::notify_grab_observer() {
  std::function<void()> observer;
  {
    std::lock_guard lock(observer_lock_);
    // Copied so that the call runs without the lock, and the observer may itself use
    // `set_grab_observer`. A copy taken just before the observer is replaced can still run
    // afterwards, so an observer must tolerate a late call.
    observer = grab_observer_;
  }
  if (observer) observer();
}

void send_hotkey_event(core::Sender<HotkeyEvent>& events, HotkeyEventKind kind,
                       settings::HotkeyAction action) {
  HotkeyEvent event{kind, action};
  auto sent = events.try_send(event);
  if (sent.ok()) return;
  auto text = to_string(event);
  if (sent.status() == core::SendStatus::Full) {
    core::log::warn(kHotkeyTarget, "hotkey event dropped — orchestrator stalled",
                    {core::log::Field::plain("ev", text)});
  } else {
    core::log::warn(kHotkeyTarget, "hotkey event dropped — receiver closed",
                    {core::log::Field::plain("ev", text)});
  }
}

HookStateCell& HookStateCell::global() {
  static HookStateCell cell;
  return cell;
}

std::shared_ptr<HookState> HookStateCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool HookStateCell::set(std::shared_ptr<HookState> state) {
  std::lock_guard lock(mutex_);
  // The first state wins; a later caller gets false and its state is dropped.
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

void set_pipeline_paused(bool paused, HookStateCell& cell) {
  // The flag is stored before the observer is told, since grabs worked out on that signal read it.
  // Before any state is set there is nobody to tell, and the flag alone carries the change.
  pipeline_paused_flag().store(paused, std::memory_order_release);
  if (auto state = cell.get()) state->notify_grab_observer();
}

void set_hotkey_capture(ChordListener listener, HookStateCell& cell) {
  HotkeyCapture& capture = hotkey_capture();
  const bool active = static_cast<bool>(listener);
  {
    // Listener and flag change under one lock. A key that saw `active` just before the capture
    // ended finds an empty listener in `report`, and nothing is called.
    std::lock_guard lock(capture.mutex_);
    capture.listener_ = std::move(listener);
    capture.active_.store(active, std::memory_order_release);
  }
  core::log::info(kHotkeyTarget, active ? "hotkey capture started: bindings silent"
                                        : "hotkey capture ended: bindings live again");
  if (auto state = cell.get()) state->notify_grab_observer();
}

void clear_engaged_toggle(HookStateCell& cell) {
  if (auto state = cell.get()) state->update_engaged_toggle([](auto& toggle) { toggle.reset(); });
}

}  // namespace murmelo::hotkeys
