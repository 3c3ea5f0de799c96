// Raising older settings records to the current schema, and read-only mode for newer ones.
#pragma once

#include <atomic>

#include "settings/settings.h"

namespace murmelo::settings {

// Set once a record of a newer schema has been met; never cleared while the process runs. Saves refuse
// to write while it is set.
extern std::atomic<bool> SETTINGS_READ_ONLY;

// Raises `settings` step by step to SETTINGS_SCHEMA_VERSION. A record of a newer schema is left as it is
// and switches the settings to read-only. Applied to its own result it changes nothing.
void migrate_settings(AppSettings& settings);

}  // namespace murmelo::settings
