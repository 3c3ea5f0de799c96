#include "settings/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/home_folder.h"

namespace murmelo::settings {
namespace {

constexpr std::string_view kLogTarget = "murmelo_lib::settings";

}  // namespace

std::filesystem::path data_dir() {
  // An empty value counts as unset: taken as a path it would be the working folder, and the data home would
  // follow wherever the program happened to be started.
  if (const char* home = std::getenv("MURMELO_HOME");
      home != nullptr && *home != '\0' && core::utf8::is_valid(home)) {
    return std::filesystem::path(home);
  }
  const auto base = platform::home_folder().value_or(std::filesystem::path("."));
  return base / ".murmelo";
}

core::Status ensure_data_dirs() {
  // Dictated texts and recordings live here: a new data home is its owner's alone. A failure here shows
  // again, as the system's error for the first folder below.
  (void)core::create_private_dir(data_dir());
  for (const char* name : {"config", "models", "recordings", "logs"}) {
    if (auto st = core::mkdir_all(data_dir() / name); !st) return st;
  }
  return {};
}

std::optional<unsigned> close_data_home_to_others() {
  const std::filesystem::path home = data_dir();
  // A sticky folder is shared by design (/tmp): not ours to close.
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) {
    return std::nullopt;
  }
  const unsigned before = st.st_mode & 07777;
  const unsigned after = before & ~077u;
  if (::chmod(home.c_str(), after) != 0) {
    core::log::warn(kLogTarget,
                    fmt::format("the data home {} is open to other users (mode {:04o}) and could not "
                                "be closed to them: {}",
                                core::path_text(home), before, core::Error::from_os(errno).to_string()));
    return std::nullopt;
  }
  core::log::info(kLogTarget, fmt::format("the data home {} was open to other users (mode {:04o}); it is now "
                                          "open to its owner only (mode {:04o})",
                                          core::path_text(home), before, after));
  return before;
}

std::filesystem::path settings_file_path() { return data_dir() / "config" / "settings.json"; }

}  // namespace murmelo::settings
