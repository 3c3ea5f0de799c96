// The hotkey service: arms the user's bindings, owns the hook thread and the event channel to the
// forwarder, and is re-armed in place after every settings change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/fifo_lock.h"
#include "core/thread.h"
#include "hotkeys/actions.h"
#include "hotkeys/hook_state.h"
#include "hotkeys/hook_thread.h"
#include "hotkeys/hotkey_host.h"

namespace murmelo::hotkeys {

struct HotkeyServiceDeps {
  HookStateCell* cell = &HookStateCell::global();
  core::Clock* clock = &core::Clock::real();
  std::function<std::unique_ptr<platform::KeySource>()> make_key_source;
  std::function<std::unique_ptr<platform::SessionEvents>()> make_session_events;  // may be empty
  std::shared_ptr<HotkeyHost> host;
  HandlerRegistry handlers;
};

class HotkeyService {
 public:
  // Builds the state, starts the hook thread and waits for its key source, then starts the forwarder.
  // A key source that cannot be opened fails the start and leaves nothing set, so the next arm tries again.
  static core::Result<std::shared_ptr<HotkeyService>> start(const std::vector<BindingSpec>& specs,
                                                            HotkeyServiceDeps deps);

  // Stops the hook thread, closes the event channel and waits for the forwarder and its lanes.
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  // Swaps the armed list in place; returns the number armed.
  std::size_t re_arm(const std::vector<BindingSpec>& specs);

  const std::shared_ptr<HookState>& state() const { return state_; }

 private:
  HotkeyService() = default;

  std::shared_ptr<HookState> state_;
  std::unique_ptr<HookThread> hook_;
  core::NamedThread forwarder_;
};

// The pipeline's hotkey slot: the first arm starts the service, later ones re-arm it. Arms take turns in
// order of arrival, the first start included, so two first arms never both start a service and the last
// arm's bindings are the ones in force.
class HotkeySlot {
 public:
  explicit HotkeySlot(HotkeyServiceDeps deps) : deps_(std::move(deps)) {}

  core::Status arm(const std::vector<settings::HotkeyConfig>& bindings);
  // Arms what `read_bindings` gives, read once this arm's turn has come.
  core::Status arm(const std::function<std::vector<settings::HotkeyConfig>()>& read_bindings);
  std::shared_ptr<HotkeyService> service() const;
  // Drops the service (tests and shut-down).
  void reset();

  // For tests: blocks (for at most `real_timeout`) until `n` arms wait behind the one in progress.
  bool wait_for_waiting_arms(std::size_t n, std::chrono::milliseconds real_timeout);

 private:
  HotkeyServiceDeps deps_;
  core::FifoLock arm_turn_;
  mutable std::mutex mutex_;
  std::shared_ptr<HotkeyService> service_;
};

}  // namespace murmelo::hotkeys
