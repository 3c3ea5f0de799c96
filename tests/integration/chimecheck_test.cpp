/*
 * Runs the chimecheck binary in a temporary folder and compares its exit code, output streams and
 * files with exact expectations. Successful runs hand the written bytes to one shared checker,
 * which verifies the WAV header and then compares both cues with what the audio library renders in
 * this process. Failing runs must exit with 1, print nothing on standard output and, where
 * standard error is open, match the message exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/cues.h"
#include "core/wav.h"
#include "integration/run_program.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOptions;
using testing::run_program;
using testing::TempDir;

const fs::path kChimecheck = fs::path(MURMELO_BIN_DIR) / "chimecheck";

using testing::read_file;

uint32_t u32_at(const std::string& bytes, size_t offset) { return testing::wav_u32_at(bytes, offset); }

std::vector<int16_t> data_samples(const std::string& bytes) { return testing::wav_data_samples(bytes); }

// The file every successful run must produce, checked field by field and sample by sample.
void expect_cue_file(const std::string& bytes) {
  // The 44-byte header plus 46560 samples of 2 bytes gives 93164; the RIFF size at offset 4 leaves
  // out its first 8 bytes, hence 93156. A wrong length ends the checks here, before any fixed
  // offset is read.
  ASSERT_EQ(bytes.size(), 93164u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, 4), 93156u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  // The explicit length keeps the zero bytes; without it the string would end after the first
  // byte.
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x01\x00\x01\x00", 4));  // PCM, one channel
  EXPECT_EQ(u32_at(bytes, 24), 48000u);
  EXPECT_EQ(u32_at(bytes, 28), 96000u);
  EXPECT_EQ(bytes.substr(32, 4), std::string("\x02\x00\x10\x00", 4));  // block align 2, 16 bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 93120u);

  const std::vector<int16_t> samples = data_samples(bytes);
  // Two cues of 5280 samples (110 ms at 48 kHz) surround 36000 samples of silence (750 ms), so the
  // stop cue begins at 5280 + 36000 = 41280.
  ASSERT_EQ(samples.size(), 46560u);
  EXPECT_EQ(samples.front(), 0);
  EXPECT_EQ(samples.back(), 0);
  EXPECT_TRUE(std::all_of(samples.begin() + 5280, samples.begin() + 41280, [](int16_t s) { return s == 0; }));
  // The bound is about 0.16 of the 16-bit full scale of 32767.
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s >= -5242 && s <= 5242; }));

  const std::vector<float> start = audio::render_cue(audio::CueKind::Start, 48000);
  const std::vector<float> stop = audio::render_cue(audio::CueKind::Stop, 48000);
  // Both cues are compared in one pass, and the first mismatch stops it, so a shifted cue reports
  // one index instead of thousands.
  for (size_t i = 0; i < 5280; ++i) {
    ASSERT_EQ(samples[i], core::pcm16_from_float(start[i])) << i;
    ASSERT_EQ(samples[41280 + i], core::pcm16_from_float(stop[i])) << i;
  }
}

TEST(Chimecheck, WithoutArgumentWritesCuesWavInCurrentFolder) {
  TempDir dir;
  const testing::ProgramRun run = run_program(kChimecheck, {}, {.cwd = dir.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "wrote cues.wav: start cue, pause, stop cue\n");
  EXPECT_EQ(run.err, "");
  expect_cue_file(read_file(dir.path() / "cues.wav"));
}

TEST(Chimecheck, ReplacesAnExistingFileAndUsesOnlyTheFirstArgument) {
  TempDir dir;
  // Longer than the 93164 bytes of a cue file, so a run that overwrote without truncating would
  // leave a tail and fail the size check.
  std::ofstream(dir.path() / "old.wav", std::ios::binary) << std::string(200000, 'x');
  const testing::ProgramRun run = run_program(kChimecheck, {"old.wav", "second.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "wrote old.wav: start cue, pause, stop cue\n");
  EXPECT_EQ(run.err, "");
  expect_cue_file(read_file(dir.path() / "old.wav"));
  EXPECT_FALSE(fs::exists(dir.path() / "second.wav"));
}

// The report names the file as it was given, above the system's error.
TEST(Chimecheck, FailuresEndWithThePathAndTheOsErrorReport) {
  struct Case {
    std::string path;
    // How the message shows the path; it differs from the argument only for the empty path, which
    // appears as a pair of quotes.
    std::string named;
    std::string cause;
  };
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  for (const Case& c : {
           Case{"/dev/full", "/dev/full", "No space left on device (os error 28)"},
           Case{"missing/out.wav", "missing/out.wav", "No such file or directory (os error 2)"},
           Case{"", "\"\"", "No such file or directory (os error 2)"},
           Case{"folder", "folder", "Is a directory (os error 21)"},
       }) {
    const testing::ProgramRun run = run_program(kChimecheck, {c.path}, {.cwd = dir.path()});
    EXPECT_EQ(run.exit_code, 1) << c.path;
    EXPECT_EQ(run.err, "Error: write " + c.named + "\n\nCaused by:\n    " + c.cause + "\n") << c.path;
    EXPECT_EQ(run.out, "") << c.path;
  }
  // A failed write must not create the parent folder either.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

TEST(Chimecheck, PathThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const testing::ProgramRun run = run_program(kChimecheck, {"bad\xff.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(run.exit_code, 1);
  // The invalid byte 0xFF is shown as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(run.err, "Error: output path is not valid UTF-8: bad\xEF\xBF\xBD.wav\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Chimecheck, ClosedStandardErrorStillExitsWithFailure) {
  TempDir dir;
  const testing::ProgramRun run =
      run_program(kChimecheck, {"missing/out.wav"}, {.cwd = dir.path(), .close_stderr = true});
  // With nowhere to print the report, the exit code alone must still signal the failure.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace murmelo
