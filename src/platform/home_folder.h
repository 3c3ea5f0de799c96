// The user's home folder, where the data home lives unless MURMELO_HOME names another.
#pragma once

#include <filesystem>
#include <optional>

namespace murmelo::platform {

// $HOME when it is set and not empty, else the home folder of the password database entry of the
// current user; nothing when neither can be found.
std::optional<std::filesystem::path> home_folder();

}  // namespace murmelo::platform
