// The autostart entry as a session reads it: GIO's desktop-entry launcher loads the written entry and starts
// the program at install paths full of the characters entries escape.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "platform/autostart.h"
#include "test_support.h"

namespace murmelo::platform::autostart {
namespace {

namespace fs = std::filesystem;

constexpr int kProgramExitCode = 42;  // what only the stand-in program answers

// Loads the entry as the session does and starts it; the started program's exit code, or a description
// of what failed.
std::string launch_entry(const fs::path& entry) {
  GError* error = nullptr;
  GKeyFile* keys = g_key_file_new();
  if (!g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    std::string why = std::string("the entry does not load: ") + error->message;
    g_error_free(error);
    g_key_file_free(keys);
    return why;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys);
  g_key_file_free(keys);
  if (info == nullptr) return "the launcher refuses the entry";
  GPid pid = 0;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
  g_object_unref(info);
  if (!started) {
    std::string why = std::string("the launch failed: ") + error->message;
    g_error_free(error);
    return why;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the program did not end normally";
  return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(AutostartLaunch, TheSessionsLauncherStartsTheProgramAtAwkwardPaths) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const char* const folders[] = {
      "plain",        "with space", "100%",        "%f %u %%",         "quote\"d",
      "dollar $HOME", "back`tick`", "back\\slash", "it's ~<&|;*?#()>", "j\xC3\xB3zef=[x]",
  };
  for (const char* folder : folders) {
    const fs::path program = dir.path() / "install" / folder / "murmelo";
    fs::create_directories(program.parent_path());
    testing::write_file(program, "#!/bin/sh\nexit " + std::to_string(kProgramExitCode) + "\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(enable(program)) << folder;
    EXPECT_EQ(launch_entry(dir.path() / "config" / "autostart" / kEntryName),
              "exit " + std::to_string(kProgramExitCode))
        << folder;
  }
}

}  // namespace
}  // namespace murmelo::platform::autostart
