/*
 * Checks replacing a file through a temporary one, and turning paths into valid UTF-8. The write
 * tests set up a target and a temporary path, then look at the outcome after success, after a
 * failed replacement and after a temporary file that cannot be opened. In the failure cases the
 * old target has to survive.
 */
#include "core/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  const fs::path tmp = dir.path() / "settings.json.1-0.tmp";
  std::ofstream(target) << "old content that is longer than the new one";
  std::ofstream(tmp) << "stale temporary";

  // The length of 5 is given because the text holds a zero byte; without it the view would end
  // after "{}\n", at 3, and the test would miss content cut at a zero.
  ASSERT_TRUE(core::write_file_atomic(target, std::string_view("{}\n\0x", 5), tmp));
  EXPECT_EQ(read_file(target), std::string("{}\n\0x", 5));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(WriteFileAtomic, FailureKeepsTheTargetAndHandlesTheTemporaryFileAsAsked) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir.path() / "target";
  fs::create_directories(target / "inside");
  const fs::path tmp = dir.path() / "target.tmp";

  // The temporary file can be written and only the replacement fails, so this reaches the
  // clean-up; by default that removes the file, while Keep below leaves it with its data.
  const core::Status removed = core::write_file_atomic(target, "data", tmp);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(tmp));

  ASSERT_FALSE(core::write_file_atomic(target, "data", tmp, core::TempOnFailure::Keep));
  EXPECT_EQ(read_file(tmp), "data");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(WriteFileAtomic, UnopenableTemporaryFileReportsTheOsErrorAndTouchesNothing) {
  TempDir dir;
  const fs::path target = dir.path() / "keep.txt";
  std::ofstream(target) << "kept";
  const fs::path folder_as_tmp = dir.path() / "busy";
  fs::create_directory(folder_as_tmp);

  const core::Status missing = core::write_file_atomic(target, "new", dir.path() / "no" / "tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // A temporary path we could not open is not ours to remove.
  const core::Status folder = core::write_file_atomic(target, "new", folder_as_tmp);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder_as_tmp));
  EXPECT_EQ(read_file(target), "kept");
}

TEST(PathText, ReplacesInvalidSequences) {
  EXPECT_EQ(core::path_text("/tmp/caf\xC3\xA9/a.wav"), "/tmp/caf\xC3\xA9/a.wav");
  // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two bytes in give two
  // marks out.
  EXPECT_EQ(core::path_text("/tmp/\xFF\xFE/x"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD/x");
  EXPECT_EQ(core::path_text(""), "");
}

}  // namespace
}  // namespace murmelo
