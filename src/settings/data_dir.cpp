#include "settings/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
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

namespace {

// Creates `path` and its missing parents. An existing folder is success; anything else that is in the way
// gives the system's error for it.
Status create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::from_os(EEXIST);
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dir_all(path.parent_path()); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::from_os(err);
  }
  return {};
}

}  // namespace

Status ensure_data_dirs() {
  for (const char* name : {"config", "models", "recordings", "logs"}) {
    if (auto st = create_dir_all(data_dir() / name); !st) return st;
  }
  return {};
}

std::filesystem::path settings_file_path() { return data_dir() / "config" / "settings.json"; }

}  // namespace murmelo
