/*
 * Checks a folder seal that stands for a complete set of files. Each case builds a fresh folder,
 * seals it, makes one change or none and asks whether the seal still holds. An added file leaves
 * it valid; a listed file that changes size, vanishes or turns into a link breaks it, as does
 * damage to the seal itself.
 */
#include "core/folder_seal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(FolderSeal, HoldsOnlyWhileEveryListedFileKeepsItsSize) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool sealed;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"a file added afterwards", [](const fs::path& f) { write_file(f / "notes.txt", "n"); }, true},
      {"a file cut short", [](const fs::path& f) { fs::resize_file(f / "weights.data", 3); }, false},
      {"a file grown", [](const fs::path& f) { fs::resize_file(f / "sub" / "tokens.txt", 99); }, false},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "sub" / "tokens.txt"); }, false},
      {"a file replaced by a link",
       [](const fs::path& f) {
         // The link leads to the same 1000 bytes, so a size read through it would still match; the
         // entry itself has to be looked at.
         fs::rename(f / "weights.data", f / "elsewhere");
         fs::create_symlink(f / "elsewhere", f / "weights.data");
       },
       false},
      {"the seal removed", [](const fs::path& f) { fs::remove(f / core::kFolderSealName); }, false},
      {"the seal damaged",
       [](const fs::path& f) { write_file(f / core::kFolderSealName, "5 weights.data\n"); }, false},
      {"a line of the seal cut",
       [](const fs::path& f) {
         std::string text = testing::read_file(f / core::kFolderSealName);
         write_file(f / core::kFolderSealName, text.substr(0, text.size() - 2));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "model";
    write_file(folder / "weights.data", std::string(1000, 'w'));
    write_file(folder / "sub" / "tokens.txt", "a 0\n");
    write_file(folder / "empty", "");
    // Unsealed at first, so a later true can only come from the seal_folder call.
    EXPECT_FALSE(core::folder_sealed(folder));
    ASSERT_TRUE(core::seal_folder(folder));
    c.change(folder);
    EXPECT_EQ(core::folder_sealed(folder), c.sealed);
  }
}

TEST(FolderSeal, AFolderThatCannotBeListedIsNotSealed) {
  TempDir dir;
  EXPECT_FALSE(core::seal_folder(dir.path() / "absent"));
  EXPECT_FALSE(core::folder_sealed(dir.path() / "absent"));
  // A line break in a file name makes sealing fail as a whole: an error comes back and no seal
  // file is left.
  write_file(dir.path() / "model" / "bad\nname", "x");
  const core::Status s = core::seal_folder(dir.path() / "model");
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir.path() / "model" / core::kFolderSealName));
}

}  // namespace
}  // namespace murmelo
