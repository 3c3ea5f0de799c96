#include "platform/file_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/child_process.h"

namespace murmelo::platform {
namespace {

constexpr char kTarget[] = "murmelo_lib::platform::file_manager";

// Starts `argv` (found on PATH) with no shell in between and none of our descriptors; the helper outlives
// us, as the file manager it may turn into must.
core::Result<ChildProcess> start(std::vector<std::string> argv) {
  SpawnSpec spec;
  spec.program = argv.front();
  spec.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  spec.lifetime = ChildLifetime::Detached;
  return ChildProcess::spawn(spec);
}

bool exited_cleanly(ChildProcess& child) {
  core::Result<ExitStatus> status = child.wait();
  return status && status->code == 0;
}

std::vector<std::string> open_folder(const std::filesystem::path& folder) {
  return {"xdg-open", folder.string()};
}

// Reaps the helper; when it was the file manager request and that was not taken, opens `folder` instead.
void follow_up(core::BlockingPool& pool, ChildProcess child, std::filesystem::path folder) {
  pool.spawn([child = std::move(child), folder = std::move(folder)]() mutable {
        if (exited_cleanly(child) || folder.empty()) return;
        core::Result<ChildProcess> opened = start(open_folder(folder));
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
    MURMELO_TRY_ASSIGN(ChildProcess child, start(open_folder(absolute)));
    follow_up(pool, std::move(child), {});
    return {};
  }
  core::Result<ChildProcess> asked =
      start({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
             "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
             "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute), "string:"});
  if (!asked) {
    // No D-Bus tool: open the folder at once.
    MURMELO_TRY_ASSIGN(ChildProcess child, start(open_folder(absolute.parent_path())));
    follow_up(pool, std::move(child), {});
    return {};
  }
  follow_up(pool, std::move(asked).value(), absolute.parent_path());
  return {};
}

}  // namespace murmelo::platform
