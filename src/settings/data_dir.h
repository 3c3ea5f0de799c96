// The data home: the one folder below which everything the application keeps on disk lives.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace murmelo::settings {

// MURMELO_HOME when it is set to non-empty valid UTF-8 (used unchanged), else ".murmelo" in the user's home
// folder, else ".murmelo" below the working folder. Resolved anew at every call; never fails.
std::filesystem::path data_dir();

// Creates the data home's folders config, models, recordings and logs (with missing parents), in that
// order, stopping at the first failure with the system's error. A data home it creates is open to its owner
// only (0700).
core::Status ensure_data_dirs();

// Closes an existing data home that group or others may enter to everyone but its owner, with one log line;
// the mode it had, or nothing when nothing changed. Sticky shared folders and folders of another user are
// left alone.
std::optional<unsigned> close_data_home_to_others();

// The data home's config/settings.json; the file need not exist.
std::filesystem::path settings_file_path();

}  // namespace murmelo::settings
