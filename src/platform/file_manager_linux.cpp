#include "platform/file_manager.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/log.h"

extern char** environ;

namespace murmelo::platform {
namespace {

constexpr char kTarget[] = "murmelo_lib::platform::file_manager";

// Starts `argv` (found on PATH) with no shell in between; the child's id, or the system's error.
core::Result<pid_t> start(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  if (rc != 0) return core::Error::from_os(rc);
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> open_folder(const std::filesystem::path& folder) {
  return {"xdg-open", folder.string()};
}

// Reaps the helper; when it was the file manager request and that was not taken, opens `folder` instead.
void follow_up(core::BlockingPool& pool, pid_t pid, std::filesystem::path folder) {
  pool.spawn([pid, folder = std::move(folder)] {
        if (exited_cleanly(pid) || folder.empty()) return;
        core::Result<pid_t> opened = start(open_folder(folder));
        if (!opened) {
          core::log::warn(kTarget, "opening the folder failed: " + opened.error().to_string());
          return;
        }
        (void)exited_cleanly(*opened);
      })
      .abandon();
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path.string()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

core::Status reveal_in_file_manager(const std::filesystem::path& path, bool is_folder,
                                    core::BlockingPool& pool) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  if (is_folder) {
    MURMELO_TRY_ASSIGN(const pid_t pid, start(open_folder(absolute)));
    follow_up(pool, pid, {});
    return {};
  }
  core::Result<pid_t> asked =
      start({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
             "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
             "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute), "string:"});
  if (!asked) {
    // No D-Bus tool: open the folder at once.
    MURMELO_TRY_ASSIGN(const pid_t pid, start(open_folder(absolute.parent_path())));
    follow_up(pool, pid, {});
    return {};
  }
  follow_up(pool, *asked, absolute.parent_path());
  return {};
}

}  // namespace murmelo::platform
