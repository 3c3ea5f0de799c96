// The settings commands: reading the record in force and the update sequence (save first, then apply).
// Both wait, without holding a thread, until the start-up has published the stored settings (or gave up
// on them), so a slow start never shows the defaults to a user who has a settings file.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "commands/command_host.h"
#include "core/error.h"
#include "settings/settings.h"

namespace murmelo::commands {

inline constexpr char kSettingsChangedEvent[] = "settings://changed";

// The settings in force as the settings file writes them (PascalCase keys in declaration order).
nlohmann::ordered_json settings_to_json(const settings::AppSettings& settings);

// The first Dictate binding's display name, else the first binding's, else "".
std::string hotkey_display_name(const settings::AppSettings& settings);

// Makes the login autostart entry follow `auto_start_on_login` (never enabled from a dev build); failures
// are logged. The settings update runs it after every save, the start-up once, so an entry that a kill
// between the save and this step left behind is mended.
void apply_autostart(const ServiceHooks& hooks, bool auto_start_on_login);

// Steps 2 to 9 of the update: flags, save, autostart, swap, rules, reloads, event. Blocks on the save;
// runs on a task. The error is the save's whole chain.
core::Status apply_settings_update(AppState& state, CommandHost& host, const ServiceHooks& hooks,
                                   settings::AppSettings incoming);

}  // namespace murmelo::commands
