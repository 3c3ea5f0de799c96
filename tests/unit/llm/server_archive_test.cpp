/*
 * Checks that unpacking a llama-server ZIP ends either in a complete runtime folder or in a
 * precise error. The tests build a ZIP in memory, write it under a temporary folder and extract it
 * into the partial folder, whose contents reach the runtime path once the server program is found
 * at its top level. Entry names go through a path filter that has its own table test. The failure
 * cases also look at what stays on disk: a refused name keeps the entries extracted before it,
 * while a broken size limit removes the partial folder.
 */
#include "llm/server_archive.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "fakes/zip_writer.h"
#include "test_support.h"

namespace murmelo::llm::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;
using Kind = ZipEntry::Kind;

// A ceiling of 1 GiB on the unpacked bytes, far above what these archives hold, so the size limit
// cannot interfere with tests about something else.
constexpr uint64_t kRoomy = 1024 * 1024 * 1024;

// The order of the members matters: dir comes first because the three paths are computed from it
// during construction. None of the paths is created here, so a test decides what already exists
// before the extraction.
struct Folders {
  TempDir dir;
  fs::path archive = dir.path() / "bin" / "llama-b10199.zip";
  fs::path partial = dir.path() / "bin" / "llama-b10199.partial";
  fs::path runtime = dir.path() / "bin" / "llama-b10199";

  // Passing false for deflate stores the entries uncompressed, which lets a test find their bytes
  // in the file. Tests that change the ZIP bytes, or want no archive at all, call
  // unzip_llama_server themselves.
  core::Status unzip(const std::vector<ZipEntry>& entries, bool deflate = true) {
    write_file(archive, make_zip(entries, deflate));
    return unzip_llama_server(archive, partial, runtime, kRoomy);
  }
};

TEST(SafeEntryPath, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // Dots are resolved within the name: "a/../b" stays inside and becomes "b", while "a/../../x"
  // climbs one level above the root and is refused. A backslash counts as a separator, so "\evil"
  // is as absolute as "/etc/passwd".
  const Case cases[] = {
      {"llama-server", "llama-server"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a\\b", "a/b"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"C:evil", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"d/", "d"},
  };
  for (const Case& c : cases) {
    const auto got = safe_entry_path(c.name);
    if (c.expected) {
      // The assertion has to stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->generic_string(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

TEST(UnzipLlamaServer, InstallsTheRuntimeWithAnExecutableServer) {
  Folders f;
  // A left-over extraction and an earlier runtime without the program are both replaced.
  write_file(f.partial / "stale.txt", "old");
  write_file(f.runtime / "half.txt", "old");
  // The entries cover explicit folders, a file in folders that have no entry of their own, a name
  // with dots that stays inside, and a link. The 100000-byte library checks that a larger file
  // comes out whole.
  const core::Status s = f.unzip({{"lib/", "", Kind::Folder},
                                  {"llama-server", "#!/bin/sh\n", Kind::File},
                                  {"libggml.so", std::string(100000, 'g'), Kind::File},
                                  {"sub/deep/file.txt", "x", Kind::File},
                                  {"empty/", "", Kind::Folder},
                                  {"a/../top.txt", "t", Kind::File},
                                  {"libllama.so", "libggml.so", Kind::Link}});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(fs::exists(f.partial));
  EXPECT_FALSE(fs::exists(f.runtime / "half.txt"));
  EXPECT_TRUE(fs::exists(f.archive));  // removing the archive is the installer's job
  struct stat st {};
  ASSERT_EQ(::stat((f.runtime / "llama-server").c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((f.runtime / "libggml.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // no permissions from the archive
  EXPECT_EQ(read_file(f.runtime / "libggml.so"), std::string(100000, 'g'));
  EXPECT_EQ(read_file(f.runtime / "sub" / "deep" / "file.txt"), "x");
  EXPECT_EQ(read_file(f.runtime / "top.txt"), "t");
  EXPECT_TRUE(fs::is_directory(f.runtime / "empty"));
  // symlink_status looks at the link itself. A plain exists(path) follows links, so a dangling
  // link would pass for an absent one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.runtime / "libllama.so")));  // links are not made
}

// The stored names are read from the central directory, wherever the archive starts in the file.
TEST(UnzipLlamaServer, AnArchiveBehindAStubInstalls) {
  Folders f;
  // The 1000 leading bytes shift every entry, so offsets counted from the start of the ZIP no
  // longer match positions in the file.
  write_file(f.archive, std::string(1000, 'S') + make_zip({{"llama-server", "#!/bin/sh\n", Kind::File},
                                                           {"lib/a.so", "a", Kind::File}}));
  const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kRoomy);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(read_file(f.runtime / "lib" / "a.so"), "a");
}

TEST(UnzipLlamaServer, Failures) {
  {
    // A server below build/bin does not count, since it must lie at the top level. That check
    // comes before the old runtime is replaced, so keep.txt survives and the partial folder stays.
    Folders f;
    write_file(f.runtime / "keep.txt", "k");
    const core::Status s = f.unzip({{"build/bin/llama-server", "x", Kind::File}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "llama-server missing after extraction at " + core::path_text(f.partial));
    EXPECT_TRUE(fs::exists(f.partial / "build" / "bin" / "llama-server"));
    EXPECT_TRUE(fs::exists(f.runtime / "keep.txt"));
  }
  {
    Folders f;
    // Entries are extracted in order and the first bad name ends the work: first.txt is written,
    // last.txt is not reached. Relative to the partial folder, "../escape.txt" would have landed
    // in bin.
    const core::Status s = f.unzip(
        {{"first.txt", "1", Kind::File}, {"../escape.txt", "e", Kind::File}, {"last.txt", "l", Kind::File}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "refusing path-traversal entry in archive: ../escape.txt");
    EXPECT_TRUE(fs::exists(f.partial / "first.txt"));
    EXPECT_FALSE(fs::exists(f.partial / "last.txt"));
    EXPECT_FALSE(fs::exists(f.dir.path() / "bin" / "escape.txt"));
  }
  {
    // The name is stored with a NUL inside; cut there it would pass for the server program itself.
    Folders f;
    // The '#' holds the place of the NUL, so the name lengths and offsets written into the ZIP
    // stay right after the swap.
    std::string zip = make_zip({{"first.txt", "1", Kind::File},
                                {"llama-server#.txt", "#!/bin/sh\n", Kind::File},
                                {"last.txt", "l", Kind::File}});
    // The name is stored in the local header and again in the central directory. Each swap
    // destroys the match it found, so searching from the start comes to an end.
    for (std::size_t at = zip.find("llama-server#"); at != std::string::npos;
         at = zip.find("llama-server#")) {
      // "llama-server" is 12 characters long, which puts the '#' at index 12 of the match.
      zip[at + 12] = '\0';
    }
    write_file(f.archive, zip);
    const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kRoomy);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "refusing path-traversal entry in archive: llama-server\\0.txt");
    EXPECT_TRUE(fs::exists(f.partial / "first.txt"));
    EXPECT_FALSE(fs::exists(f.partial / "llama-server"));
    EXPECT_FALSE(fs::exists(f.partial / "last.txt"));
    EXPECT_FALSE(fs::exists(f.runtime));
  }
  {
    Folders f;
    // A regular file where the partial folder belongs makes creating that folder fail. Only the
    // start of the message is compared, as the rest is the system's own text.
    write_file(f.partial, "a file in the way");
    const core::Status s = f.unzip({{"llama-server", "x", Kind::File}});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().to_string(), StartsWith("mkdir " + core::path_text(f.partial) + ": "));
  }
  {
    Folders f;
    write_file(f.archive, "this is not a zip archive at all");
    const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kRoomy);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().to_string(), StartsWith("read zip: invalid Zip archive: "));
  }
  {
    Folders f;
    // No archive was written in this case, so opening it is the step that fails.
    const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kRoomy);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "open archive " + core::path_text(f.archive) + ": No such file or directory (os error 2)");
  }
  {
    // A stored entry whose bytes were damaged after the checksum was written.
    Folders f;
    // Without compression the 64 letters appear literally in the ZIP, so the search below finds
    // the entry's data. Changing one of them leaves the sizes right and the checksum wrong.
    std::string zip = make_zip({{"llama-server", std::string(64, 'A'), Kind::File}}, false);
    zip[zip.find(std::string(64, 'A')) + 10] = 'B';
    write_file(f.archive, zip);
    const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kRoomy);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "write " + core::path_text(f.partial / "llama-server") + ": Invalid checksum");
  }
}

// A ZIP whose first entry declares `declared` bytes in both its local and its central header.
std::string with_declared_size(std::string zip, uint32_t declared) {
  // ZIP header numbers are little-endian: 1000 is 0x3E8 and is written as E8 03 00 00. The
  // compressed data itself stays as it was.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  };
  put(22);                                           // local header's uncompressed size
  put(zip.find(std::string("PK\x01\x02", 4)) + 24);  // central directory's
  return zip;
}

TEST(UnzipLlamaServer, ZipBombsAreRefusedAndLeaveNothingBehind) {
  // With a ceiling of 1048576 bytes, the server's 1 byte and a.bin's 614400 fit, but b.bin would
  // bring the total to 1228801. The refusal therefore names b.bin.
  constexpr uint64_t kCeiling = 1024 * 1024;
  const std::string zeros(600 * 1024, '\0');
  // The refused field is the entry the error must name, and reason is the text that follows its
  // path.
  struct Case {
    std::string name;
    std::string zip;
    std::string refused;
    std::string reason;
  } cases[] = {
      {"zeros past the ceiling",
       make_zip(
           {{"llama-server", "x", Kind::File}, {"a.bin", zeros, Kind::File}, {"b.bin", zeros, Kind::File}}),
       "b.bin", "the archive unpacks to more than 1048576 bytes, far more than this download can hold"},
      {"an entry holding more than it declares",
       with_declared_size(make_zip({{"llama-server", zeros, Kind::File}}), 1000), "llama-server",
       "the entry holds more than the 1000 bytes its header declares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    write_file(f.archive, c.zip);
    // Runs of zeros compress to almost nothing, so the size of the download gives no hint of the
    // 600 KiB or more inside.
    EXPECT_LT(c.zip.size(), 16u * 1024);
    const core::Status s = unzip_llama_server(f.archive, f.partial, f.runtime, kCeiling);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "write " + core::path_text(f.partial / c.refused) + ": " + c.reason);
    EXPECT_FALSE(fs::exists(f.partial)) << "nothing of the bomb stays on the disk";
    EXPECT_FALSE(fs::exists(f.runtime));
  }
}

}  // namespace
}  // namespace murmelo::llm::sidecar
