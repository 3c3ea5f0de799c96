// A folder's seal: a file written last, once everything else in the folder is complete and on disk, that
// lists every regular file in it with its size. A folder counts as complete only while the seal is there
// and every file it lists still has that size, so a folder cut short by a crash, or shortened afterwards,
// is never taken for whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace murmelo::core {

inline constexpr std::string_view kFolderSealName = ".complete";

// Lists the regular files under `folder` (sub-folders included, the seal itself left out) and writes the
// seal through a synced temporary file. Call it only after every file has been synced. Errors are the
// system's text, or a refusal for a file name the seal cannot hold (one with a line break).
Status seal_folder(const std::filesystem::path& folder);

// True when `folder` holds a readable seal and every file it lists is a regular file of the listed size.
// Never fails.
bool folder_sealed(const std::filesystem::path& folder);

}  // namespace murmelo::core
