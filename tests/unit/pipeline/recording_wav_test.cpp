// Reading saved recordings back: sample formats, channel mixing, and the files that are refused.
#include "pipeline/recording_wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace murmelo::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Low byte first, as WAVE files store numbers: 0x1234 becomes 34 12. Bits above the lowest 16 are
// dropped.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x12345678 becomes 78 56 34 12.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// The defaults describe plain 16-bit mono PCM at 16000 Hz. A case changes only the fields it is
// about.
struct WavSpec {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;
  std::optional<uint32_t> data_size;  // announced; the real size when absent
  std::string extra_chunk;            // placed before "fmt "
};

WavSpec with(const std::function<void(WavSpec&)>& change) {
  WavSpec spec;
  change(spec);
  return spec;
}

// Assembles the file bytes exactly as the spec says, without checking them, so that impossible
// headers such as zero channels can be produced as well.
std::string wav(const WavSpec& spec, const std::string& data) {
  std::string fmt_body;
  // An extensible header puts 0xFFFE here and carries the real format tag further on, at the start
  // of the sub-format.
  put16(fmt_body, spec.extensible ? 0xFFFE : spec.tag);
  put16(fmt_body, spec.channels);
  put32(fmt_body, spec.rate);
  // Bytes per second, then bytes per frame: the default spec gives 16000 * 1 * 16 / 8 = 32000 and
  // 2.
  put32(fmt_body, spec.rate * spec.channels * spec.bits / 8);
  put16(fmt_body, static_cast<uint16_t>(spec.channels * spec.bits / 8));
  put16(fmt_body, spec.bits);
  if (spec.extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask, 2 of format
    // tag and 14 for the rest of the sub-format make 22.
    put16(fmt_body, 22);
    put16(fmt_body, spec.bits);
    put32(fmt_body, 0);
    put16(fmt_body, spec.tag);
    // The length is passed explicitly because the literal contains zero bytes, and a plain C
    // string would end at the first.
    fmt_body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  // The overall RIFF size stays zero even in the files that load, so the reader must not depend on
  // it.
  put32(out, 0);
  out += "WAVE" + spec.extra_chunk + "fmt ";
  put32(out, static_cast<uint32_t>(fmt_body.size()));
  out += fmt_body + "data";
  put32(out, spec.data_size.value_or(static_cast<uint32_t>(data.size())));
  return out + data;
}

std::string pcm16(std::initializer_list<int16_t> samples) {
  std::string s;
  // The cast keeps the two's complement bits: -32768 is written as 00 80.
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  return s;
}

class RecordingWav : public ::testing::Test {
 protected:
  // With the default name each call writes to the same path, so a case in a loop replaces the file
  // of the one before.
  std::string write(const std::string& bytes, const std::string& name = "r.wav") {
    const fs::path p = dir.path() / name;
    testing::write_file(p, bytes);
    return p.string();
  }
  TempDir dir;
};

TEST_F(RecordingWav, ReadsEveryFormatAsFloatsAndMixesChannels) {
  struct Case {
    const char* name;
    WavSpec spec;
    std::string data;
    std::vector<float> expected;
  };
  std::string f32;
  // Stores the raw bits of each float. The value -1.5 lies outside the usual range and has to come
  // back unclamped.
  for (float v : {0.25f, -1.5f}) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    put32(f32, bits);
  }
  // Integers are divided by half their range: 16384 / 32768 = 0.5. Eight-bit values are shifted
  // first, so 0xFF gives (255 - 128) / 128. In 24 bits, FF FF FF is -1, hence -1 / 8388608. The
  // stereo frame gives (16384 - 8192) / 2 / 32768 = 0.125, and the lone last sample is still
  // halved, from 0.5 to 0.25.
  const Case cases[] = {
      {"16-bit mono", WavSpec(), pcm16({16384, -32768, 0}), {0.5f, -1.0f, 0.0f}},
      {"8-bit is stored unsigned",
       with([](WavSpec& s) { s.bits = 8; }),
       std::string("\x80\xFF\x00", 3),
       {0.0f, 127.0f / 128, -1.0f}},
      {"24-bit",
       with([](WavSpec& s) { s.bits = 24; }),
       std::string("\x00\x00\x40\xFF\xFF\xFF", 6),
       {0.5f, -1.0f / 8388608}},
      {"32-bit integer", with([](WavSpec& s) { s.bits = 32; }), std::string("\x00\x00\x00\xC0", 4), {-0.5f}},
      {"32-bit float as it is",
       with([](WavSpec& s) {
         // Format tag 3 marks IEEE floats. With tag 1 the same 32 bits would be read as integers.
         s.tag = 3;
         s.bits = 32;
       }),
       f32,
       {0.25f, -1.5f}},
      {"extensible header",
       with([](WavSpec& s) {
         s.bits = 16;
         s.extensible = true;
       }),
       pcm16({8192}),
       {0.25f}},
      {"stereo averaged, a short last frame divided by two",
       with([](WavSpec& s) { s.channels = 2; }),
       pcm16({16384, -8192, 16384}),
       {0.125f, 0.25f}},
      {"a sample cut short is skipped", WavSpec(), pcm16({16384}) + "\x01", {0.5f}},
      {"announced size beyond the file",
       with([](WavSpec& s) { s.data_size = 0xFFFFFFF0u; }),
       pcm16({16384, 16384}),
       {0.5f, 0.5f}},
      {"chunks before fmt are skipped",
       with([](WavSpec& s) {
         // The chunk announces 3 bytes and is followed by one padding byte, as RIFF aligns chunks
         // to even offsets: 4 + 4 + 3 + 1 = 12. A reader that ignored the padding would look for
         // "fmt " one byte early. The literal is split because "\x00abc" would be taken as one
         // long hex escape.
         s.extra_chunk = std::string(
             "LIST\x03\x00\x00\x00"
             "abc\x00",
             12);
       }),
       pcm16({16384}),
       {0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<RecordingSamples> loaded = load_recording_wav(write(wav(c.spec, c.data)));
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->rate_hz, c.spec.rate);
    // Exact comparison works because each expected value is representable as a float.
    EXPECT_EQ(loaded->samples, c.expected);
  }
}

TEST_F(RecordingWav, RefusesWhatIsNotAUsableRecordingWithThePathAndTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const std::string one = pcm16({1});
  // Most cases spoil a single property of an otherwise loadable file, so the message can only come
  // from that property. The file without a fmt chunk is 22 bytes: a 12-byte RIFF header, an 8-byte
  // chunk header and one sample.
  const Case cases[] = {
      {"text file", "hello there, not a wave", "Ill-formed WAVE file: no RIFF tag found"},
      {"empty file", "", "Ill-formed WAVE file: no RIFF tag found"},
      {"RIFF of another kind",
       "RIFF\x04\x00\x00\x00"
       "AVI ",
       "Ill-formed WAVE file: no WAVE tag found"},
      {"no fmt chunk", std::string("RIFF\x00\x00\x00\x00WAVEdata\x02\x00\x00\x00\x01\x00", 22),
       "Ill-formed WAVE file: missing fmt chunk"},
      {"compressed",
       wav(with([](WavSpec& s) {
             s.tag = 2;
             s.bits = 16;
           }),
           one),
       "The wave format of the file is not supported."},
      {"12-bit", wav(with([](WavSpec& s) { s.bits = 12; }), one),
       "The wave format of the file is not supported."},
      {"no channels", wav(with([](WavSpec& s) { s.channels = 0; }), one), "the recording has no channels"},
      {"no sample rate", wav(with([](WavSpec& s) { s.rate = 0; }), one), "the recording has no sample rate"},
      {"rate too low", wav(with([](WavSpec& s) { s.rate = 4000; }), one),
       "a sample rate of 4000 Hz is too low for speech (at least 8000 Hz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.bytes);
    core::Result<RecordingSamples> loaded = load_recording_wav(path);
    ASSERT_FALSE(loaded.ok());
    // The whole message is compared, so the path and the reason both have to be there.
    EXPECT_EQ(loaded.error().to_string(), "open wav " + path + ": " + c.reason);
  }
  const std::string missing = (dir.path() / "gone.wav").string();
  EXPECT_EQ(load_recording_wav(missing).error().to_string(),
            "open wav " + missing + ": No such file or directory (os error 2)");
  EXPECT_FALSE(recording_exists(missing));
  // A folder passes the presence test and fails to read.
  EXPECT_TRUE(recording_exists(dir.path().string()));
  EXPECT_EQ(load_recording_wav(dir.path().string()).error().to_string(),
            "open wav " + dir.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace murmelo::pipeline
