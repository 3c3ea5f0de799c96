/*
 * Unpacks small tar archives built in the test and checks what lands on disk and how a failure is
 * classified. The fixture keeps the archive and the destination side by side in a temporary
 * folder, and ctx_ carries the event sink and the cancel flag into the extraction. The outcome's
 * flags tell a bad archive, which has to be fetched again, from a full disk or another local
 * failure, where the archive is kept. The install tests use the same fixture but go through a
 * staging folder, so the destination changes only when the whole archive has been unpacked.
 */
#include "catalogue/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <string>

#include "core/folder_seal.h"
#include "recording_event_sink.h"
#include "tar_builder.h"
#include "test_support.h"

namespace murmelo::catalogue {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RecordingEventSink;
using ::testing::StartsWith;
using testing::TarBuilder;
using testing::TempDir;

// Reads in binary, so the bytes come back unchanged. A missing file reads as empty text, which
// still fails a comparison with expected content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ExtractTest : public ::testing::Test {
 protected:
  // Replaces the archive and unpacks it straight into dest_, without staging, so a failure can
  // leave earlier entries behind.
  ExtractOutcome extract(const TarBuilder& tar) {
    tar.write_to(archive_);
    return extract_model_archive(archive_, dest_, ctx_, UnpackLimits(kRoomy));
  }

  // One GiB, far above the 18 MiB of the largest ordinary test here, so the ceiling matters only
  // to the tests that aim at it.
  static constexpr uint64_t kRoomy = 1024 * 1024 * 1024;

  // Declared first because the two paths below are built from it; likewise events_ comes before
  // ctx_, which shares it.
  TempDir dir_;
  fs::path archive_ = dir_.path() / "model.tar.bz2.part";
  fs::path dest_ = dir_.path() / "model";
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  DownloadContext ctx_{events_, core::CancelFlag()};
};

// The first component goes, empty and "." parts further in are dropped, and a backslash separates
// like a slash. In "./top/x" the "." is itself the first component, so "top" stays, while the
// leading slash of "/abs/x" does not count and "abs" goes. A ".." is refused wherever it stands
// and never resolved, and so is a drive such as "C:". A member with nothing below its top folder
// is not an error.
TEST(ArchiveMemberPath, DropsTheFirstComponentAndRefusesEscapes) {
  struct Case {
    std::string stored;
    std::optional<std::string> expected;  // nullopt: refused
  } cases[] = {
      {"top/encoder.int8.onnx", "encoder.int8.onnx"},
      {"top/sub//deep/./x", "sub/deep/x"},
      {"top\\sub\\x", "sub/x"},
      {"./top/x", "top/x"},
      {"tokens.txt", ""},
      {"top/", ""},
      {"./", ""},
      {"/abs/x", "x"},
      {"top/../evil.txt", std::nullopt},
      {"top/a/../../x", std::nullopt},
      {"top/C:/x", std::nullopt},
      {"top/..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    core::Result<fs::path> r = archive_member_path(c.stored);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->generic_string(), *c.expected);
    } else {
      ASSERT_FALSE(r);
      // The message quotes the name as the archive stores it, before any cleaning.
      EXPECT_EQ(r.error().to_string(), "refusing path-traversal entry in archive: " + c.stored);
    }
  }
}

TEST_F(ExtractTest, DropsTheTopFolderAndSkipsTopLevelFiles) {
  fs::create_directories(dest_);
  // Longer than the new content, so a file that was overwritten without being cut to length would
  // show the old tail.
  std::ofstream(dest_ / "tokens.txt") << "old tokens that must be replaced";
  const ExtractOutcome out = extract(TarBuilder()
                                         .file("stray.txt", "skipped")
                                         .folder("top/")
                                         .file("top/encoder.int8.onnx", "ENC")
                                         .file("top/tokens.txt", "a 0\n")
                                         .file("./top/nested.txt", "n"));
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  // The three files below the top folder. Neither the skipped stray file nor the folder entry
  // counts.
  EXPECT_EQ(out.entries_written, 3u);
  EXPECT_EQ(slurp(dest_ / "encoder.int8.onnx"), "ENC");
  EXPECT_EQ(slurp(dest_ / "tokens.txt"), "a 0\n");
  // The "." in front took the place of the top folder, so "top" remains as a real folder.
  EXPECT_EQ(slurp(dest_ / "top" / "nested.txt"), "n");
  EXPECT_FALSE(fs::exists(dest_ / "stray.txt"));
  // Skipped altogether, not written beside the destination either.
  EXPECT_FALSE(fs::exists(dir_.path() / "stray.txt"));
  EXPECT_TRUE(fs::exists(archive_)) << "the caller removes the archive";
  // Far less than 8 MiB was written, so no progress was due.
  EXPECT_TRUE(events_->events().empty());
}

// A refused path ends the extraction at that entry; the ones after it are not tried.
TEST_F(ExtractTest, TraversalStopsBeforeWritingAndBlamesTheArchive) {
  const ExtractOutcome out = extract(
      TarBuilder().file("top/first.txt", "1").file("top/../evil.txt", "x").file("top/after.txt", "2"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().to_string(), "refusing path-traversal entry in archive: top/../evil.txt");
  EXPECT_TRUE(out.archive_at_fault);
  // The entry before the refusal stays on disk. Cleaning up is left to the caller, and
  // install_model_archive gets it by unpacking into a staging folder.
  EXPECT_TRUE(fs::exists(dest_ / "first.txt"));
  // Looks both where the path would lead and where it would land if the ".." were just dropped.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dest_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dest_ / "after.txt"));
}

// Nothing in the archive can plant a link or a pipe: such an entry becomes an empty regular file
// under its name, and the extraction goes on.
TEST_F(ExtractTest, LinksAndSpecialEntriesBecomeEmptyFiles) {
  fs::create_directories(dir_.path() / "outside");
  const ExtractOutcome out = extract(TarBuilder()
                                         .file("top/tokens.txt", "tokens")
                                         .symlink("top/up", "../../outside")
                                         .symlink("top/abs", "/etc/passwd")
                                         .hardlink("top/hard", "top/tokens.txt")
                                         .fifo("top/pipe"));
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  for (const char* name : {"up", "abs", "hard", "pipe"}) {
    SCOPED_TRACE(name);
    const fs::path p = dest_ / name;
    // symlink_status does not follow links. With plain status the link to /etc/passwd would pass
    // as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    // Also 0 for "hard": the content of the file it points to is not copied.
    EXPECT_EQ(fs::file_size(p), 0u);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
}

// "a" is written as a file first, so the folder needed for "a/b" cannot be made. This counts as a
// failure to write, not as a damaged archive.
TEST_F(ExtractTest, AFileUnderAnEntryThatIsAFileIsAWriteFailure) {
  const ExtractOutcome out = extract(TarBuilder().file("top/a", "x").file("top/a/b", "y"));
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().to_string(), StartsWith("mkdir " + (dest_ / "a").string() + ": "));
  EXPECT_FALSE(out.archive_at_fault);
}

// A plain file at an entry's name is replaced, as shown further up, but a link there makes the
// entry fail, because writing through it would change a file outside the folder.
TEST_F(ExtractTest, NeverWritesThroughALinkAlreadyInTheFolder) {
  fs::create_directories(dest_);
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dest_ / "tokens.txt");
  const ExtractOutcome out = extract(TarBuilder().file("top/tokens.txt", "overwrite"));
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().to_string(), StartsWith("create " + (dest_ / "tokens.txt").string() + ": "));
  EXPECT_FALSE(out.archive_at_fault);
  EXPECT_EQ(slurp(victim), "keep");
}

// The count runs from the last event and has to pass 8 MiB, not just reach it. After 8 there is no
// event, after 8 + 1 = 9 there is one; the count starts again, 5 is too little, and 5 + 4 = 9
// brings the second.
TEST_F(ExtractTest, ReportsAfterMoreThanEightMebibytesBetweenEntries) {
  const std::string mib(1024 * 1024, 'z');
  auto blob = [&](int mibs) {
    std::string s;
    for (int i = 0; i < mibs; ++i) s += mib;
    return s;
  };
  const ExtractOutcome out = extract(TarBuilder()
                                         .file("top/eight", blob(8))  // exactly 8 MiB: no event
                                         .file("top/one", blob(1))    // 9 MiB: event
                                         .file("top/five", blob(5))
                                         .file("top/four", blob(4)));  // 18 MiB: event
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  EXPECT_EQ(out.bytes_written, 18u * 1024 * 1024);
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "model://progress");
  // The event names the entry whose bytes took the count past the mark.
  EXPECT_EQ(events[0].payload["file_name"], "one");
  // Counts unpacked bytes from the start of the archive, not those since the last event: 9 MiB
  // here, 18 MiB in the second.
  EXPECT_EQ(events[0].payload["bytes_downloaded"], 9u * 1024 * 1024);
  EXPECT_EQ(events[1].payload["file_name"], "four");
  EXPECT_EQ(events[1].payload["overall_bytes"], 18u * 1024 * 1024);
  // The total is a fixed estimate and has nothing to do with the size of this archive.
  EXPECT_EQ(events[1].payload["bytes_total"], kCohereUnpackedEstimate);
  EXPECT_EQ(events[1].payload["overall_total"], kCohereUnpackedEstimate);
  EXPECT_EQ(events[1].payload["phase"], "extract");
  EXPECT_EQ(events[1].payload["model"], "CohereTranscribe");
  EXPECT_EQ(events[1].payload["file_index"], 1);
  EXPECT_EQ(events[1].payload["file_total"], 1);
}

// Success alone does not mean that a file exists: the folder is made even for an archive without
// entries, so a caller has to look at entries_written or the files.
TEST_F(ExtractTest, EmptyArchiveSucceedsWithNothing) {
  const ExtractOutcome out = extract(TarBuilder());
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  EXPECT_EQ(out.entries_written, 0u);
  EXPECT_EQ(out.bytes_written, 0u);
  EXPECT_TRUE(fs::is_directory(dest_));
}

TEST_F(ExtractTest, CancelBeforeTheFirstEntryWritesNothing) {
  // Set before the call, so the flag must be looked at before the first entry is written and not
  // just between two entries.
  ctx_.cancel.cancel();
  const ExtractOutcome out = extract(TarBuilder().file("top/tokens.txt", "t"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().to_string(), "extract cancelled");
  // A cancel says nothing about the archive, so it is not blamed.
  EXPECT_FALSE(out.archive_at_fault);
  EXPECT_FALSE(fs::exists(dest_ / "tokens.txt"));
}

TEST_F(ExtractTest, DamagedArchivesAreTheArchivesFault) {
  // The first member is large so that half of the bytes cannot hold the archive to its end.
  std::string whole = TarBuilder().file("top/a", std::string(200000, 'q')).file("top/b", "b").bytes();
  struct Case {
    std::string name;
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"not an archive", std::string(4096, 'x'), "read tar entries: "},
      {"cut short", whole.substr(0, whole.size() / 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written directly because these bytes are deliberately not a complete archive, which
    // TarBuilder would produce.
    std::ofstream(archive_, std::ios::binary | std::ios::trunc) << c.bytes;
    const ExtractOutcome out = extract_model_archive(archive_, dest_, ctx_, UnpackLimits(kRoomy));
    ASSERT_FALSE(out.status);
    EXPECT_THAT(out.status.error().to_string(), StartsWith(c.prefix));
    EXPECT_TRUE(out.archive_at_fault);
  }
}

// Failures before the first byte is unpacked: no archive to open, or a file where the folder has
// to go. Fetching the archive again would cure neither of them in the second case, so the flag
// stays false.
TEST_F(ExtractTest, MissingArchiveAndBlockedFolderAreNotTheArchivesFault) {
  ExtractOutcome out =
      extract_model_archive(dir_.path() / "absent.tar.bz2", dest_, ctx_, UnpackLimits(kRoomy));
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().to_string(), StartsWith("open archive "));
  EXPECT_FALSE(out.archive_at_fault);

  TarBuilder().file("top/a", "a").write_to(archive_);
  std::ofstream(dir_.path() / "blocked") << "a file where the folder goes";
  out = extract_model_archive(archive_, dir_.path() / "blocked", ctx_, UnpackLimits(kRoomy));
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().to_string(),
              StartsWith("mkdir " + (dir_.path() / "blocked").string() + ": "));
  EXPECT_FALSE(out.archive_at_fault);
}

TEST_F(ExtractTest, EveryEntryAndTheWholeArchiveAreBounded) {
  // One MiB, low enough for small archives to pass it; it is the 1048576 in the messages below.
  constexpr uint64_t kCeiling = 1024 * 1024;
  constexpr uint64_t kFourGiB = 4ull << 30;
  // One member that declares 4 GiB, with only its first mebibyte of zeros present: refused on its header.
  std::string huge_member = TarBuilder::ustar_header("top/encoder.int8.onnx.data", kFourGiB);
  huge_member += std::string(1 << 20, '\0');
  struct Case {
    std::string name;
    std::string archive;
    // Relative to the destination, as it follows once the top folder is dropped.
    std::string refused;  // the entry whose write is refused
    std::string reason;
    std::vector<std::string> kept;  // written before the refusal
  } cases[] = {
      {"a member declaring 4 GiB",
       TarBuilder::bzip2(huge_member),
       "encoder.int8.onnx.data",
       "the archive unpacks to more than 1048576 bytes",
       {}},
      {"a sparse member whose hole passes the ceiling",
       TarBuilder().file("top/tokens.txt", "t").sparse("top/encoder.int8.onnx", kFourGiB, "ONNX").bytes(),
       "encoder.int8.onnx",
       "the archive unpacks to more than 1048576 bytes",
       {"tokens.txt"}},
      {"zeros that fit one by one but not together",
       TarBuilder()
           .file("top/a", std::string(600 * 1024, '\0'))
           .file("top/b", std::string(600 * 1024, '\0'))
           .bytes(),
       "b",
       "the archive unpacks to more than 1048576 bytes",
       {"a"}},
  };
  // The ceiling holds for one entry and for the sum: 600 KiB fits under 1024 KiB, but the second
  // 600 KiB would make 1200, so "b" is refused and "a" stays. The hole of a sparse member counts
  // at its full size although the archive stores just a few bytes for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so a file left by one cannot pass for a file of another.
    TempDir dir;
    const fs::path archive = dir.path() / "model.tar.bz2.part";
    const fs::path dest = dir.path() / "model";
    testing::write_file(archive, c.archive);
    // The archives themselves are tiny: the ceiling goes by the unpacked size, and a check of the
    // archive's own size would not catch them.
    EXPECT_LT(fs::file_size(archive), 64u * 1024);
    const ExtractOutcome out = extract_model_archive(archive, dest, ctx_, UnpackLimits(kCeiling));
    ASSERT_FALSE(out.status);
    EXPECT_THAT(out.status.error().to_string(),
                StartsWith("write " + (dest / c.refused).string() + ": " + c.reason));
    EXPECT_TRUE(out.archive_at_fault) << "an archive past its bounds is fetched afresh, not kept";
    EXPECT_FALSE(fs::exists(dest / c.refused)) << "no partial file";
    for (const std::string& name : c.kept) EXPECT_TRUE(fs::exists(dest / name)) << name;
  }
}

TEST_F(ExtractTest, ASparseMemberWithinTheCeilingUnpacksWithItsHole) {
  const ExtractOutcome out =
      extract(TarBuilder().sparse("top/weights", 64 * 1024, "DATA").file("top/tokens.txt", "t"));
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  const std::string weights = testing::read_file(dest_ / "weights");
  ASSERT_EQ(weights.size(), 64u * 1024);
  EXPECT_EQ(weights.substr(0, 4), "DATA");
  // From offset 4 on the file reads as zeros, so the hole takes its full length and nothing else
  // was written into it.
  EXPECT_EQ(weights.find_first_not_of('\0', 4), std::string::npos);
}

// Free space is asked for once for the whole extraction and again before an entry. In the second
// case 13 bytes are expected, 6 for "tokens" and 7 for "ENCODER": the first two answers of 1000
// suffice, then 6 are free where 7 are needed.
TEST_F(ExtractTest, StopsBeforeTheDiskIsFull) {
  const TarBuilder tar =
      TarBuilder().file("top/tokens.txt", "tokens").file("top/encoder.int8.onnx", "ENCODER");
  tar.write_to(archive_);
  struct Case {
    std::string name;
    uint64_t expected;
    std::vector<uint64_t> free;  // what the file system reports, call after call (the last one repeats)
    std::string detail;
    std::vector<std::string> kept;
  } cases[] = {
      {"too little for the whole extraction",
       5000,
       {4999},
       dest_.string() + " needs 5000 bytes, and 4999 are free",
       {}},
      {"too little for the next entry",
       13,
       {1000, 1000, 6},
       dest_.string() + " needs 7 bytes, and 6 are free",
       {"tokens.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the earlier case wrote, so the files found below come from this one.
    fs::remove_all(dest_);
    std::vector<fs::path> asked;
    // Stands in for the file system and notes each question. It refers to asked and c, so limits
    // must not outlive this turn of the loop.
    const UnpackLimits limits(kRoomy, c.expected, [&](const fs::path& where) -> core::Result<uint64_t> {
      asked.push_back(where);
      // The question is recorded first, so the size is at least 1 and the index cannot go below 0.
      // Call 1 reads entry 0, and calls past the end repeat the last answer.
      return c.free[std::min(asked.size(), c.free.size()) - 1];
    });
    const ExtractOutcome out = extract_model_archive(archive_, dest_, ctx_, limits);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().to_string(), std::string(kDiskFullText) + ": " + c.detail);
    EXPECT_TRUE(out.disk_full);
    EXPECT_FALSE(out.archive_at_fault) << "the archive is kept for when there is room";
    EXPECT_FALSE(fs::exists(dest_ / "encoder.int8.onnx"));
    for (const std::string& name : c.kept) EXPECT_TRUE(fs::exists(dest_ / name)) << name;
    // One question for each scripted answer: after the answer that falls short there is no further
    // one.
    EXPECT_EQ(asked.size(), c.free.size()) << "nothing is tried after the disk is found full";
  }
}

TEST_F(ExtractTest, AWriteTheDiskRefusesStopsTheExtractionForGood) {
  // The entry's file is a twin of /dev/full, which refuses every write for want of space.
  fs::create_directories(dest_);
  const fs::path full = dest_ / "encoder.int8.onnx";
  // A character device with the numbers of /dev/full. Making one needs root, hence the message.
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0) << "tests run as root";
  const ExtractOutcome out =
      extract(TarBuilder().file("top/encoder.int8.onnx", "ENCODER").file("top/tokens.txt", "tokens"));
  ASSERT_FALSE(out.status);
  // The disk itself has room, so the check in advance passes and the failed write is what reveals
  // the full disk. It leads to the same text and the same flag.
  EXPECT_EQ(out.status.error().to_string(), std::string(kDiskFullText) + ": write " + full.string() +
                                                ": No space left on device (os error 28)");
  EXPECT_TRUE(out.disk_full);
  EXPECT_FALSE(out.archive_at_fault);
  EXPECT_FALSE(fs::exists(fs::symlink_status(full))) << "what the full disk cut short is removed";
  EXPECT_FALSE(fs::exists(dest_ / "tokens.txt")) << "no entry is tried after the disk is full";
}

class InstallTest : public ExtractTest {
 protected:
  // Like extract(), but by way of the staging folder, so dest_ is meant to hold either its old
  // content or the complete new one.
  ExtractOutcome install(const TarBuilder& tar) {
    tar.write_to(archive_);
    return install_model_archive(archive_, dest_, ctx_, UnpackLimits(kRoomy));
  }
  // Has to match the name the install derives: the destination's name with ".partial" added,
  // beside it.
  fs::path staging_ = dir_.path() / "model.partial";
  TarBuilder whole_ = TarBuilder().file("top/encoder.int8.onnx", "ENC").file("top/tokens.txt", "a 0\n");
};

// Starts from the remains of two interrupted attempts, one in the destination and one in the
// staging folder.
TEST_F(InstallTest, TheFolderAppearsOnlyWholeAndSealed) {
  testing::write_file(dest_ / "encoder.int8.onnx", "EN");  // cut short by an earlier, interrupted attempt
  testing::write_file(dest_ / "stray", "s");
  // Has to be cleared before unpacking, or it would move into the finished folder together with
  // the new files.
  testing::write_file(staging_ / "left-over", "l");
  const ExtractOutcome out = install(whole_);
  ASSERT_TRUE(out.status) << out.status.error().to_string();
  EXPECT_EQ(out.entries_written, 2u);
  EXPECT_EQ(slurp(dest_ / "encoder.int8.onnx"), "ENC");
  EXPECT_EQ(slurp(dest_ / "tokens.txt"), "a 0\n");
  EXPECT_FALSE(fs::exists(dest_ / "stray")) << "the incomplete folder is replaced, not patched";
  EXPECT_FALSE(fs::exists(dest_ / "left-over"));
  EXPECT_FALSE(fs::exists(staging_));
  // The seal marks the folder as complete, which the files alone cannot show: the shortened
  // encoder above was there under its right name too.
  EXPECT_TRUE(core::folder_sealed(dest_));
  EXPECT_TRUE(fs::exists(archive_)) << "the caller removes the archive";
}

// Both archives fail partway, one after "a" has already been written, so the staging folder has
// content to remove.
TEST_F(InstallTest, AFailureLeavesTheFolderAsItWasAndNoStaging) {
  testing::write_file(dest_ / "tokens.txt", "old");
  struct Case {
    std::string name;
    TarBuilder tar;
    std::string message;
  } cases[] = {
      {"a hostile entry", TarBuilder().file("top/a", "a").file("top/../evil", "e"),
       "refusing path-traversal entry in archive: top/../evil"},
      {"an archive past its ceiling", TarBuilder().sparse("top/a", 4ull << 30, "a"),
       "write " + (staging_ / "a").string() + ": the archive unpacks to more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractOutcome out = install(c.tar);
    ASSERT_FALSE(out.status);
    // The path in the write error lies in the staging folder, since the entries go there and not
    // to the destination.
    EXPECT_THAT(out.status.error().to_string(), StartsWith(c.message));
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_EQ(slurp(dest_ / "tokens.txt"), "old");
    // The old folder had no seal, and a failed install must not give it one.
    EXPECT_FALSE(core::folder_sealed(dest_));
  }

  // A file where the staging folder goes is not ours to remove: the folder cannot be made.
  testing::write_file(staging_, "in the way");
  const ExtractOutcome out = install(whole_);
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().to_string(), StartsWith("mkdir " + staging_.string() + ": "));
  EXPECT_FALSE(out.archive_at_fault);
  // Leftover staging folders are removed, but this is a file, so it stays as it is and the install
  // fails.
  EXPECT_EQ(slurp(staging_), "in the way");
}

}  // namespace
}  // namespace murmelo::catalogue
