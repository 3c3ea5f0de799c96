// One running instance per user: the first start holds a lock and listens on a Unix socket in a private
// (0700) folder; a later start hands its arguments and working folder over that socket and ends.
//
// Folder: $XDG_RUNTIME_DIR/murmelo when XDG_RUNTIME_DIR is an absolute path, else /tmp/murmelo-{uid}. It
// must be a real folder (no link), owned by us and closed to everyone else, or nothing is used.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/thread.h"

namespace murmelo::platform {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // HandOverFailed: another instance holds the lock but did not take the start (the error says why).
  enum class Outcome { Primary = 1, HandedOver, HandOverFailed };

  // Becomes the primary instance for `key`, or hands `start` to the primary that runs. Errors: the
  // private folder is unusable (outcome Primary: nothing guards the instance), or a primary holds the lock
  // but cannot be reached (outcome HandOverFailed).
  static core::Result<std::unique_ptr<SingleInstance>> acquire(std::string_view key, const SecondStart& start,
                                                               Outcome& outcome);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later starts on a thread of its own; `on_second_start` runs there, once per start
  // from a process of the same user.
  core::Status listen(std::function<void(SecondStart)> on_second_start);

  // Stops listening and gives up the lock (before a restart of the program).
  void release();

  // The private folder for `key`'s socket and lock.
  static std::filesystem::path runtime_folder();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void accept_loop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(SecondStart)> on_second_start_;
  core::NamedThread thread_;
};

// The message a second start sends: its arguments and working folder, NUL-separated. Exposed for tests.
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view bytes);

// Checks that `folder` is a folder (not a link) owned by `uid` with no access for group or others.
core::Status check_private_folder(const std::filesystem::path& folder, unsigned uid);

}  // namespace murmelo::platform
