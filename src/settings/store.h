// Saving and loading settings.json.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/fifo_lock.h"
#include "core/pool.h"
#include "settings/settings.h"

namespace murmelo::settings {

// Orders the file work of saves: waiting saves are admitted in arrival order.
core::FifoLock& SETTINGS_SAVE_LOCK();

// Writes `settings` to settings.json: refuses while read-only, migrates a copy, renders it, and replaces
// the file through "settings.json.{pid}-{seq}.tmp" (written, synced, renamed) on the blocking pool. One
// save writes at a time. The caller's record is never changed. Blocks until the write is done.
core::Status save_settings(const AppSettings& settings, core::BlockingPool& pool = core::runtime::blocking());

// Replaces `target` with `bytes` through `tmp`; the temporary file is removed when any step fails.
core::Status write_settings_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                 std::string_view bytes);

// Moves a settings file that does not parse aside to "settings.corrupt-{unix seconds}.json" in the same
// folder; the new path, or nothing (logged) when the move failed.
std::optional<std::filesystem::path> quarantine_corrupt_settings(const std::filesystem::path& path);

// Reads settings.json at start-up: defaults when it is missing, defaults (and the file moved aside) when
// it does not parse, migration, and the first-run mark for a customised file from before onboarding.
// Temporary files of saves whose process has ended are removed first.
// Fails only when the data folders cannot be created or an existing file cannot be read.
core::Result<AppSettings> load_settings(core::BlockingPool& pool = core::runtime::blocking());

// For tests: forget the read-only state and restart the temporary-file numbering.
void reset_settings_store_for_tests();

}  // namespace murmelo::settings
