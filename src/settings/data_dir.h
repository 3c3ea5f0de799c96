// The data home: the one folder below which everything the application keeps on disk lives.
#pragma once

#include <filesystem>

namespace murmelo {

// MURMELO_HOME when it is set to valid UTF-8 (used unchanged, even empty), else ".murmelo" in the user's
// home folder, else ".murmelo" below the working folder. Resolved anew at every call; never fails.
std::filesystem::path data_dir();

}  // namespace murmelo
