// File helpers: an owned descriptor, the replace-by-rename write, and paths as display text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace murmelo {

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

// Replaces `path` with `bytes` through `tmp_path` (same folder): create or truncate the temporary file,
// write everything, sync it to the storage device, close it and rename it over `path`. `path` holds
// either its old or its complete new content. Errors are the system's text, without context.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& tmp_path,
                         TempOnFailure on_failure = TempOnFailure::Remove);

// Creates `path` and every missing parent; a folder that exists already is success. Failures are the
// system's own error for the operation ("File exists (os error 17)" when a file is in the way).
Status create_dir_all(const std::filesystem::path& path);

// create_dir_all, with a failure that names the folder: "mkdir {path}: {e}".
Status mkdir_all(const std::filesystem::path& path);

// The path as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace murmelo
