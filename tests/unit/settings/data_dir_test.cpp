/*
 * Checks where the data home lies and who may open it. The location comes from MURMELO_HOME or,
 * failing that, from HOME, so each test sets these variables for its own scope. The permission
 * tests use real folders in a temporary place and read the modes back.
 */
#include "settings/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_capture.h"
#include "test_support.h"

namespace murmelo::settings {
namespace {

using testing::ScopedEnv;

TEST(DataDir, MurmeloHomeIsUsedUnchanged) {
  struct Case {
    std::string value;
    std::filesystem::path expected;
  };
  // The value is not tidied: a trailing slash stays, "~" is not expanded, and a single space is a
  // folder name, not an empty value.
  for (const Case& c : {Case{"/tmp/some home/", "/tmp/some home/"}, Case{"relative/dir", "relative/dir"},
                        Case{"~/x", "~/x"}, Case{" ", " "}}) {
    ScopedEnv env("MURMELO_HOME", c.value);
    EXPECT_EQ(data_dir(), c.expected) << c.value;
  }
}

// Unset, empty (which would be the working folder) or not UTF-8: the home folder's .murmelo.
TEST(DataDir, FallsBackToHomeFolderWhenMurmeloHomeIsUnsetEmptyOrNotUtf8) {
  // HOME is fixed so that the expected path does not depend on the account running the tests.
  ScopedEnv home("HOME", "/home/someone");
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("/tmp/\xff\xfe")}) {
    ScopedEnv env("MURMELO_HOME", value);
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.murmelo")) << value.value_or("(unset)");
  }
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps set-id and sticky bits, which the 01777 case below
  // relies on.
  return st.st_mode & 07777;
}

TEST(DataDir, NewDataHomeIsOpenToItsOwnerOnly) {
  testing::TempDir dir;
  ScopedEnv home("MURMELO_HOME", (dir.path() / "parent" / "home").string());
  ASSERT_TRUE(ensure_data_dirs());
  EXPECT_EQ(mode_of(dir.path() / "parent" / "home"), 0700u);
  // Folders above the data home are not ours to close.
  EXPECT_NE(mode_of(dir.path() / "parent") & 0055, 0u);
}

TEST(DataDir, AnOpenDataHomeIsClosedToOthersOnce) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directory(home);
  ScopedEnv env("MURMELO_HOME", home.string());
  struct Case {
    unsigned mode;
    std::optional<unsigned> reported;
    unsigned after;
  };
  // The reported value is the mode found before the change, and is absent where nothing was
  // changed. A sticky shared folder, 01777, is left as it is although others can open it.
  for (const Case& c : {Case{0755, 0755, 0700}, Case{0750, 0750, 0700}, Case{0711, 0711, 0700},
                        Case{0700, std::nullopt, 0700}, Case{01777, std::nullopt, 01777}}) {
    ::chmod(home.c_str(), c.mode);
    // A new capture for each case keeps the line count below free of earlier cases.
    testing::LogCapture logs;
    EXPECT_EQ(close_data_home_to_others(), c.reported) << std::oct << c.mode;
    EXPECT_EQ(mode_of(home), c.after) << std::oct << c.mode;
    const std::string line = "the data home " + home.string() +
                             " was open to other users (mode 0755); it is now open to its owner only "
                             "(mode 0700)";
    // The text names mode 0755, so it can match that row alone; the other closed modes are checked
    // by the number of lines.
    EXPECT_EQ(logs.contains(line), c.mode == 0755) << std::oct << c.mode;
    EXPECT_EQ(logs.lines().size(), c.reported ? 1u : 0u) << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace murmelo::settings
