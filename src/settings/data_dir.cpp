#include "settings/data_dir.h"

#include <cstdlib>

#include "core/fs.h"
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

Status ensure_data_dirs() {
  for (const char* name : {"config", "models", "recordings", "logs"}) {
    if (auto st = mkdir_all(data_dir() / name); !st) return st;
  }
  return {};
}

std::filesystem::path settings_file_path() { return data_dir() / "config" / "settings.json"; }

}  // namespace murmelo
