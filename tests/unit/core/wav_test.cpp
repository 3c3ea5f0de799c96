/*
 * Checks the 16-bit mono WAV writer byte for byte: the header, the conversion from float, the
 * buffering, and what is left in the file after a failed write. Samples go through an 8192-byte
 * buffer that also holds the header, and a flush or a close puts the sizes into the header later.
 * The failure tests provoke errors with a full device or a file size limit, then read the file
 * once the writer has been closed.
 */
#include "core/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace murmelo {
namespace {

using testing::TempDir;

using testing::read_file;

uint32_t u32_at(const std::string& bytes, size_t offset) { return testing::wav_u32_at(bytes, offset); }

std::vector<int16_t> data_samples(const std::string& bytes) { return testing::wav_data_samples(bytes); }

TEST(WavWriter, WritesTheCanonicalHeader) {
  TempDir dir;
  const auto path = dir.path() / "a.wav";
  core::Result<core::WavWriter> writer = core::WavWriter::create(path, 44100);
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  ASSERT_TRUE(writer->write_sample(0.5f));
  ASSERT_TRUE(writer->finalize());
  // The first size is 0x26, 38: 36 header bytes after that field plus 2 of data. The rate 44100 is
  // 0xAC44, and at two bytes a sample the byte rate is 88200, 0x15888. The sample is 0x3FFF,
  // 16383. The length 46 is given because the text contains zero bytes.
  const std::string expected(
      "RIFF\x26\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00"
      "data\x02\x00\x00\x00\xFF\x3F",
      46);
  EXPECT_EQ(read_file(path), expected);
}

TEST(WavWriter, ConvertsFloatsByClampScaleAndTruncate) {
  struct Case {
    float in;
    int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The scale is 32767 for both signs, so -32768 does not occur. 0.5 gives 16383.5 and 0.16 gives
  // 5242.72, both cut towards zero. Infinity is clamped like other large values, while NaN becomes
  // silence.
  const std::vector<Case> cases = {{1.0f, 32767},
                                   {-1.0f, -32767},
                                   {0.5f, 16383},
                                   {-0.5f, -16383},
                                   {2.0f, 32767},
                                   {-2.0f, -32767},
                                   {0.0f, 0},
                                   {-0.0f, 0},
                                   {inf, 32767},
                                   {-inf, -32767},
                                   {0.16f, 5242},
                                   {-0.16f, -5242},
                                   {std::numeric_limits<float>::quiet_NaN(), 0}};
  TempDir dir;
  const auto path = dir.path() / "c.wav";
  {
    core::Result<core::WavWriter> writer = core::WavWriter::create(path, 48000);
    ASSERT_TRUE(writer.ok());
    for (const Case& c : cases) ASSERT_TRUE(writer->write_sample(c.in));
    ASSERT_TRUE(writer->finalize());
  }
  const std::vector<int16_t> got = data_samples(read_file(path));
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].out) << cases[i].in;
}

TEST(WavWriter, BuffersUpTo8192BytesAndFlushRewritesSizesMidStream) {
  TempDir dir;
  const auto path = dir.path() / "f.wav";
  core::Result<core::WavWriter> writer = core::WavWriter::create(path, 16000);
  ASSERT_TRUE(writer.ok());

  // 44 header bytes and 4074 samples fill the buffer exactly; the next sample sends it to the file.
  const std::vector<float> block(4074, 0.25f);
  ASSERT_TRUE(writer->write_samples(block));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_TRUE(writer->write_sample(0.25f));
  // The full buffer went out, and the sample that forced it is still waiting in memory.
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  EXPECT_EQ(u32_at(read_file(path), 40), 0u);  // sizes stay 0 until a flush

  // A flush writes the buffer and then both size fields: offset 4 holds the data bytes plus 36,
  // offset 40 the data bytes alone.
  ASSERT_TRUE(writer->flush());
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 44u + 2 * 4075);
  EXPECT_EQ(u32_at(bytes, 4), 36u + 2 * 4075);
  EXPECT_EQ(u32_at(bytes, 40), 2u * 4075);

  // Writing goes on at the end of the data, not where the sizes were rewritten.
  ASSERT_TRUE(writer->write_sample(-1.0f));
  ASSERT_TRUE(writer->flush());
  bytes = read_file(path);
  EXPECT_EQ(u32_at(bytes, 4), 36u + 2 * 4076);
  EXPECT_EQ(u32_at(bytes, 40), 2u * 4076);
  const std::vector<int16_t> samples = data_samples(bytes);
  ASSERT_EQ(samples.size(), 4076u);
  // 0.25 times 32767 is 8191.75. Index 4074 is the last sample before the first flush and 4075 the
  // one written after it.
  EXPECT_EQ(samples[4074], 8191);
  EXPECT_EQ(samples[4075], -32767);
  EXPECT_EQ(writer->data_bytes(), 2u * 4076);
}

TEST(WavWriter, FullDeviceFailsWithTheOsText) {
  // This device can be opened but refuses writes for lack of space. Creating the writer still
  // succeeds because the header only enters the buffer; the error comes once 10000 samples
  // overflow it.
  core::Result<core::WavWriter> writer = core::WavWriter::create("/dev/full", 48000);
  ASSERT_TRUE(writer.ok());
  const std::vector<float> samples(10000, 0.1f);
  const core::Status written = writer->write_samples(samples);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(written.error().os_code(), 28);
  // The sample that could not be buffered is not counted.
  EXPECT_EQ(writer->data_bytes(), 2u * 4074);
  const core::Status finalized = writer->finalize();
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().to_string(), "No space left on device (os error 28)");
}

TEST(WavWriter, CreateFailsWithTheOsText) {
  TempDir dir;
  for (const auto& [path, text] :
       {std::pair{dir.path() / "missing" / "x.wav", "No such file or directory (os error 2)"},
        std::pair{dir.path(), "Is a directory (os error 21)"}}) {
    core::Result<core::WavWriter> writer = core::WavWriter::create(path, 48000);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().to_string(), text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The values climb by one 16-bit step per sample, so a lost or repeated sample shifts the rest and
// shows up. They start again after 30000 to stay below full scale.
std::vector<float> ramp(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 30000) / 32767.0f;
  return out;
}

TEST(WavWriter, ClosingAfterAFailedWriteKeepsEverySampleAcceptedAndFillsTheSizes) {
  TempDir dir;
  const auto path = dir.path() / "partial.wav";
  const std::vector<float> samples = ramp(20000);
  uint32_t accepted = 0;
  {
    core::Result<core::WavWriter> writer = core::WavWriter::create(path, 48000);
    ASSERT_TRUE(writer.ok());
    {
      // The second buffer reaches the file only in part before the limit refuses the rest.
      testing::FileSizeLimit limit(8192 + 100);
      const core::Status written = writer->write_samples(samples);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().os_code(), EFBIG);
    }
    // Read before the writer closes but after the limit is gone: closing can then write the rest
    // of the buffer and fill in the sizes, which must match this count.
    accepted = writer->data_bytes();
  }
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 44u + accepted);
  EXPECT_EQ(u32_at(bytes, 4), accepted + 36);
  EXPECT_EQ(u32_at(bytes, 40), accepted);
  const std::vector<int16_t> got = data_samples(bytes);
  ASSERT_EQ(got.size(), accepted / 2);
  // Both sides use the same conversion, so rounding in the ramp's division cannot cause a
  // mismatch.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], core::pcm16_from_float(samples[i])) << i;
}

TEST(WavWriter, ClosingAfterAFailedFinalizeOnlyRetriesTheBuffer) {
  TempDir dir;
  const auto path = dir.path() / "unfinished.wav";
  // 3000 samples and the header make 6044 bytes, less than the buffer, so the file is empty until
  // finalize tries to write.
  const std::vector<float> samples = ramp(3000);
  {
    core::Result<core::WavWriter> writer = core::WavWriter::create(path, 48000);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write_samples(samples));
    {
      testing::FileSizeLimit limit(10);
      ASSERT_FALSE(writer->finalize());
    }
  }
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), 44u + 6000);
  // Once finalize has been tried, closing writes out the buffer but leaves the sizes at 0. The
  // test before this one never called finalize, and there closing filled them in.
  EXPECT_EQ(u32_at(bytes, 4), 0u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

}  // namespace
}  // namespace murmelo
