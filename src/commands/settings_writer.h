// Every command that changes the settings copies the record in force, saves the changed copy and only then
// puts it in place. One writer at a time goes through that sequence, so two overlapping changes (an update
// from the settings page and a model download's selection, say) never lose one another's change.
#pragma once

#include <mutex>

#include "commands/app_state.h"
#include "core/error.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace murmelo::commands {

// Copies the settings in force, lets `change` edit the copy, saves it and puts it in place; all under the
// writer lock. A failed save changes nothing in memory and is returned with its whole chain. `change` may
// answer false to leave everything as it is (nothing saved).
template <class F>
core::Status change_settings(AppState& state, F&& change) {
  std::lock_guard writer(state.settings_writer());
  settings::AppSettings copy = state.settings();
  if (!change(copy)) return {};
  if (core::Status saved = settings::save_settings(copy); !saved) {
    return core::Error(saved.error().to_string());
  }
  state.set_settings(std::move(copy));
  return {};
}

}  // namespace murmelo::commands
