#include "settings/data_dir.h"

#include <cstdlib>

#include "core/utf8.h"
#include "platform/home_folder.h"

namespace murmelo {

std::filesystem::path data_dir() {
  if (const char* home = std::getenv("MURMELO_HOME"); home != nullptr && utf8::is_valid(home)) {
    return std::filesystem::path(home);
  }
  const auto base = platform::home_folder().value_or(std::filesystem::path("."));
  return base / ".murmelo";
}

}  // namespace murmelo
