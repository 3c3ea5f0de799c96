/*
 * Assembles the hotkey service, changes its bindings in place and takes it apart again. `start`
 * links the shared state, the hook thread and the forwarder through one bounded channel: the hook
 * sends and the forwarder receives. `HotkeySlot` holds the running service and lets one arm
 * through at a time, starting the service at first and re-arming it afterwards.
 */
#include "hotkeys/hotkey_service.h"

#include "core/log.h"
#include "hotkeys/forwarder.h"

namespace murmelo::hotkeys {

core::Result<std::shared_ptr<HotkeyService>> HotkeyService::start(const std::vector<BindingSpec>& specs,
                                                                  HotkeyServiceDeps deps) {
  if (!deps.host || !deps.make_key_source)
    return core::Error("hotkey service started without its host or key source");
  HookStateCell& cell = *deps.cell;
  if (cell.get()) return core::Error("HotkeyService already running — caller should use re_arm, not start");

  auto [tx, rx] = core::make_bounded<HotkeyEvent>(kHotkeyChannelCapacity);
  auto state = std::make_shared<HookState>(std::move(tx), build_hook_bindings(specs));

  // Started before the cell is filled, so a keyboard that cannot be opened leaves the cell empty
  // and `start` can be tried again.
  auto hook = HookThread::start(cell, deps.make_key_source(),
                                deps.make_session_events ? deps.make_session_events() : nullptr, *deps.clock);
  if (!hook) return std::move(hook).error();
  if (!cell.set(state)) return core::Error("HOOK_STATE race during first install");

  std::shared_ptr<HotkeyService> service(new HotkeyService());
  service->state_ = state;
  service->hook_ = std::move(hook).value();
  state->set_grab_observer(service->hook_->grab_doorbell());
  // Changes made before the observer was installed rang nobody; this recheck picks them up, along
  // with the bindings just placed in the cell.
  service->hook_->recheck_grabs();

  auto forwarder = spawn_hotkey_forwarder(deps.host, std::move(rx), std::move(deps.handlers));
  if (!forwarder) return std::move(forwarder).error().context("hotkey forwarder");
  service->forwarder_ = std::move(forwarder).value();
  return service;
}

HotkeyService::~HotkeyService() {
  if (state_) state_->set_grab_observer(nullptr);
  hook_.reset();
  // The cell still owns the state and its sender, so the channel would not close by itself.
  // Closing it after the hook has stopped and before the join lets the forwarder see the end.
  if (state_) state_->events.close();
  forwarder_.join();
}

std::size_t HotkeyService::re_arm(const std::vector<BindingSpec>& specs) {
  const auto count = state_->replace_bindings(build_hook_bindings(specs));
  if (hook_) hook_->recheck_grabs();
  return count;
}

core::Status HotkeySlot::arm(const std::vector<settings::HotkeyConfig>& bindings) {
  return arm([&] { return bindings; });
}

core::Status HotkeySlot::arm(const std::function<std::vector<settings::HotkeyConfig>()>& read_bindings) {
  // Held across the first start too: an arm that came second waits and then re-arms the started service.
  core::FifoLock::Guard turn = arm_turn_.lock();
  // Read only once it is this caller's turn, so an arm that waited uses the settings as they are
  // now, not as they were when it queued.
  const auto specs = binding_specs(read_bindings());
  if (std::shared_ptr<HotkeyService> running = service()) {
    const auto count = running->re_arm(specs);
    core::log::info(kHotkeyTarget, "hotkey re-armed (in place)", {{"count", count}});
    return {};
  }
  // `deps_` is passed as a copy, so the handlers moved out inside `start` are still here for
  // another try after a failure.
  auto started = HotkeyService::start(specs, deps_);
  if (!started) return std::move(started).error();
  std::lock_guard lock(mutex_);
  service_ = std::move(started).value();
  return {};
}

bool HotkeySlot::wait_for_waiting_arms(std::size_t n, std::chrono::milliseconds real_timeout) {
  return arm_turn_.wait_for_waiters(n, real_timeout);
}

std::shared_ptr<HotkeyService> HotkeySlot::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void HotkeySlot::reset() {
  std::shared_ptr<HotkeyService> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the service's destructor, which joins threads, runs after `mutex_` is
    // released. If a caller of `service()` still holds a pointer, the service stops when that one
    // is let go.
    dropped.swap(service_);
  }
}

}  // namespace murmelo::hotkeys
