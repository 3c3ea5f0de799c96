// File helpers: an owned descriptor, the replace-by-rename write, and paths as display text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace murmelo::core {

// Owns one file descriptor and closes it on destruction; close errors are not reported.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions. A write the system completes with
// zero bytes gives `zero_write_message`; other failures give the system's error text.
Status write_all(int fd, std::string_view bytes, std::string_view zero_write_message);

enum class TempOnFailure { Remove, Keep };

// Replaces `path` with `bytes` through `tmp_path` (same folder): create or truncate the temporary file
// (new files get `mode`, less the umask), write everything, sync it to the storage device, close it and
// rename it over `path`. `path` holds either its old or its complete new content. Errors are the system's
// text, without context.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& tmp_path,
                         TempOnFailure on_failure = TempOnFailure::Remove, mode_t mode = 0666);

// Creates `path` and every missing parent; a folder that exists already is success. Failures are the
// system's own error for the operation ("File exists (os error 17)" when a file is in the way).
Status create_dir_all(const std::filesystem::path& path);

// Creates the folder `path` open to its owner only (0700), its missing parents as usual. A folder that
// exists already is left as it is. Errors are those of `create_dir_all`.
Status create_private_dir(const std::filesystem::path& path);

// Removes the files of `folder` whose names `owner` maps to the id of a process that has ended: temporary
// files of writers killed mid-write. Files of running processes, this one's included, stay (a write may be
// in flight). Each failed removal is handed to `on_failure`.
void remove_files_of_ended_processes(
    const std::filesystem::path& folder, const std::function<std::optional<pid_t>(std::string_view)>& owner,
    const std::function<void(const std::filesystem::path&, const Error&)>& on_failure);

// The number `digits` spells when it is a whole positive number of decimal digits that fits a process id.
std::optional<pid_t> parse_pid(std::string_view digits);

// create_dir_all, with a failure that names the folder: "mkdir {path}: {e}".
Status mkdir_all(const std::filesystem::path& path);

// The path as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace murmelo::core
