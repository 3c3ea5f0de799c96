// Showing a path in the desktop's file manager: a file is shown selected in its folder through the
// file-manager D-Bus interface (org.freedesktop.FileManager1.ShowItems), else its folder is opened; a
// folder is opened. The file itself is never opened, and no shell ever sees the path.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/pool.h"

namespace murmelo::platform {

// Starts the request and returns once the helper program runs; the helper is waited for on `pool`, which
// also opens the folder when the file manager does not answer. Fails with the system's error when no helper
// program can be started.
core::Status reveal_in_file_manager(const std::filesystem::path& path, bool is_folder,
                                    core::BlockingPool& pool);

// The file:// URI of an absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace murmelo::platform
