/*
 * Wraps POSIX file calls so that failures come back as Status values with the system's text, taken
 * from errno before another call can overwrite it. write_file_atomic builds on UniqueFd and
 * write_all, and the folder functions share create_dir_with_mode, differing in mode or added
 * context. The clean-up of ended processes' files reports through a callback instead, so one
 * failed removal does not stop the rest.
 */
#include "core/fs.h"

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace murmelo::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak. Self-assignment is skipped
    // because this would close the one being kept.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status write_all(int fd, std::string_view bytes, std::string_view zero_write_message) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_os(errno);
    }
    if (n == 0) return Error(std::string(zero_write_message));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& tmp_path, TempOnFailure on_failure, mode_t mode) {
  UniqueFd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // Nothing of ours exists yet, so there is nothing to remove.
  if (!fd.valid()) return Error::from_os(errno);

  Status status = write_all(fd.get(), bytes, "the file system took none of the bytes");
  // Each step runs only while status is good. Syncing before the rename keeps a crash from leaving
  // the final name on content that never reached the device.
  if (status && ::fsync(fd.get()) != 0) status = Error::from_os(errno);
  fd.reset();
  if (status && std::rename(tmp_path.c_str(), path.c_str()) != 0) status = Error::from_os(errno);
  if (!status && on_failure == TempOnFailure::Remove) ::unlink(tmp_path.c_str());
  return status;
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

namespace {

Status create_dir_with_mode(const std::filesystem::path& path, mode_t mode) {
  if (path.empty() || ::mkdir(path.c_str(), mode) == 0) return {};
  int error = errno;
  // For a/b with a missing, mkdir fails with ENOENT, a is made with 0777, and b is then tried
  // again with mode.
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    MURMELO_TRY_STATUS(create_dir_with_mode(path.parent_path(), 0777));
    if (::mkdir(path.c_str(), mode) == 0) return {};
    error = errno;
  }
  // Another process may have made the folder meanwhile, so an existing directory counts as
  // success; stat follows links, so a link to one does too.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error::from_os(error);
}

}  // namespace

void remove_files_of_ended_processes(
    const std::filesystem::path& folder, const std::function<std::optional<pid_t>(std::string_view)>& owner,
    const std::function<void(const std::filesystem::path&, const Error&)>& on_failure) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = owner(it->path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
    // allows removal.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // ENOENT means the file has already gone, which is the wanted result.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) on_failure(it->path(), Error::from_os(errno));
  }
}

std::optional<pid_t> parse_pid(std::string_view digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Rejects overflow, and also 0, which kill would take as the caller's process group.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

Status create_dir_all(const std::filesystem::path& path) { return create_dir_with_mode(path, 0777); }

Status create_private_dir(const std::filesystem::path& path) { return create_dir_with_mode(path, 0700); }

Status mkdir_all(const std::filesystem::path& path) {
  if (Status made = create_dir_all(path); !made) {
    return std::move(made).error().context(fmt::format("mkdir {}", path_text(path)));
  }
  return {};
}

}  // namespace murmelo::core
