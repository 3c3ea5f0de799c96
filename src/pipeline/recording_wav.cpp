/*
 * Turns a WAVE file into mono float samples. load_recording_wav opens the file and hands it to
 * read_wav, which checks the RIFF header, walks the chunks in file order up to the data chunk,
 * then decodes and averages the samples block by block. A format chunk has to come before the
 * data, because the parsed Format decides how the data bytes are cut into samples. The helpers
 * share the position in the open file, so a chunk must be consumed to its end, pad byte included,
 * before the next header is read.
 */
#include "pipeline/recording_wav.h"

#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace murmelo::pipeline {
namespace {

constexpr char kIllFormed[] = "Ill-formed WAVE file: ";
constexpr char kUnsupported[] = "The wave format of the file is not supported.";
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kReadBlockBytes = 64 * 1024;

// unique_ptr calls its deleter for non-null pointers only, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembled byte by byte, so neither the host's byte order nor the alignment of `p` matters: 80 BB
// 00 00 (hex) gives 0xBB80, which is 48000.
uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Format {
  bool is_float = false;
  uint16_t channels = 0;
  uint32_t rate_hz = 0;
  uint16_t bits = 0;
};

// Reads exactly `n` bytes; false at the end of the file. A read error is reported through `io_error`.
bool read_exact(std::FILE* f, uint8_t* out, std::size_t n, std::optional<core::Error>& io_error) {
  const std::size_t got = std::fread(out, 1, n, f);
  if (got == n) return true;
  // fread gives a short count both at the end of the file and on a read error. `io_error` stays
  // empty for a plain end, which is how read_wav picks its message.
  if (std::ferror(f)) io_error = core::Error::from_os(errno);
  return false;
}

// Skips `n` bytes of a chunk body (and its pad byte when `n` is odd).
bool skip(std::FILE* f, uint32_t n) {
  // RIFF chunks are padded to an even length: a size of 5 moves 6 bytes on. Without the pad the
  // next header would be read one byte off.
  const long whole = static_cast<long>(n) + static_cast<long>(n & 1U);
  // Seeking past the end of a regular file succeeds, so a chunk cut short shows up at the next
  // header read.
  return std::fseek(f, whole, SEEK_CUR) == 0;
}

core::Result<Format> parse_fmt(const std::vector<uint8_t>& body) {
  if (body.size() < 16) return core::Error(std::string(kIllFormed) + "fmt chunk too short");
  Format fmt_;
  uint16_t tag = u16_at(&body[0]);
  fmt_.channels = u16_at(&body[2]);
  fmt_.rate_hz = u32_at(&body[4]);
  const uint16_t block_align = u16_at(&body[12]);
  fmt_.bits = u16_at(&body[14]);
  if (tag == kFormatExtensible) {
    // The sub-format GUID fills bytes 24 to 39, hence the 40.
    if (body.size() < 40) return core::Error(std::string(kIllFormed) + "extensible fmt chunk too short");
    // The sub-format GUID begins with the plain format tag.
    tag = u16_at(&body[24]);
  }
  if (tag == kFormatPcm) {
    // The accepted depths are non-zero multiples of 8, so the divisions by 8 here and in read_wav
    // are exact and the sample size is never 0.
    if (fmt_.bits != 8 && fmt_.bits != 16 && fmt_.bits != 24 && fmt_.bits != 32)
      return core::Error(kUnsupported);
  } else if (tag == kFormatFloat) {
    if (fmt_.bits != 32) return core::Error(kUnsupported);
    fmt_.is_float = true;
  } else {
    return core::Error(kUnsupported);
  }
  if (fmt_.channels == 0) return core::Error("the recording has no channels");
  if (fmt_.rate_hz == 0) return core::Error("the recording has no sample rate");
  if (fmt_.rate_hz < kMinRecordingRateHz) {
    return core::Error(fmt::format("a sample rate of {} Hz is too low for speech (at least {} Hz)",
                                   fmt_.rate_hz, kMinRecordingRateHz));
  }
  // Samples must be packed without padding, since read_wav steps by bits / 8: 24-bit stereo has to
  // announce 2 * 3 = 6 bytes, and 8 is refused.
  if (block_align != static_cast<uint32_t>(fmt_.channels) * (fmt_.bits / 8)) return core::Error(kUnsupported);
  return fmt_;
}

// Needs bits / 8 readable bytes at `p` and a format that parse_fmt accepted.
float decode_sample(const uint8_t* p, const Format& f) {
  switch (f.bits) {
    case 8:
      // 8-bit PCM is unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 becomes 127/128.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<int16_t>(u16_at(p))) / 32768.0f;
    case 24: {
      int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      // Extends the sign of bit 23: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if ((v & 0x800000) != 0) v -= 0x1000000;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: {
      const uint32_t bits = u32_at(p);
      // Float samples are taken bit for bit and not clamped, so they may lie outside [-1, 1].
      if (f.is_float) {
        float v = 0.0f;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      return static_cast<float>(static_cast<int32_t>(bits)) / 2147483648.0f;
    }
  }
}

core::Result<RecordingSamples> read_wav(std::FILE* f) {
  std::optional<core::Error> io_error;
  std::array<uint8_t, 12> riff{};
  auto ill = [](const char* what) { return core::Error(std::string(kIllFormed) + what); };
  // Captures `io_error` by reference, so it sees what the latest read_exact stored and prefers
  // that to the ill-formed message.
  auto failed = [&](const char* what) { return io_error ? *io_error : ill(what); };
  if (!read_exact(f, riff.data(), 4, io_error) || std::memcmp(riff.data(), "RIFF", 4) != 0) {
    return failed("no RIFF tag found");
  }
  if (!read_exact(f, riff.data() + 4, 8, io_error)) return failed("no WAVE tag found");
  if (std::memcmp(riff.data() + 8, "WAVE", 4) != 0) return ill("no WAVE tag found");

  std::optional<Format> format;
  uint32_t data_bytes = 0;
  for (;;) {
    std::array<uint8_t, 8> header{};
    if (!read_exact(f, header.data(), 8, io_error)) {
      return failed(format ? "no data chunk found" : "missing fmt chunk");
    }
    const uint32_t size = u32_at(header.data() + 4);
    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      // A format chunk is small; a larger announced size is not believed.
      if (size > 1024) return ill("fmt chunk too large");
      std::vector<uint8_t> body(size);
      if (!read_exact(f, body.data(), size, io_error)) return failed("fmt chunk cut short");
      MURMELO_TRY_ASSIGN(format, parse_fmt(body));
      if ((size & 1U) != 0 && std::fseek(f, 1, SEEK_CUR) != 0) return ill("fmt chunk cut short");
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!format) return ill("missing fmt chunk");
      data_bytes = size;
      // Leaves the file at the first data byte; chunks after the data are not read.
      break;
    } else if (!skip(f, size)) {
      return failed(format ? "no data chunk found" : "missing fmt chunk");
    }
  }

  RecordingSamples out;
  out.rate_hz = format->rate_hz;
  const std::size_t sample_bytes = format->bits / 8;
  const std::size_t channels = format->channels;
  // Growth follows the bytes actually read, in blocks, so a huge announced size costs nothing.
  std::vector<uint8_t> block(kReadBlockBytes - kReadBlockBytes % sample_bytes);
  // Whole samples only, as with the block: for 24 bits that one holds 65535 bytes, so no sample
  // straddles two reads.
  std::size_t left = data_bytes - data_bytes % sample_bytes;
  // The sum lives outside the loop because a block may end inside a frame: 65535 bytes of 24-bit
  // stereo are 21845 samples, an odd number, so the last one waits for its partner in the next
  // block.
  double group_sum = 0.0;
  std::size_t in_group = 0;
  while (left > 0) {
    const std::size_t want = std::min(left, block.size());
    const std::size_t got = std::fread(block.data(), 1, want, f);
    const std::size_t whole = got - got % sample_bytes;
    for (std::size_t i = 0; i < whole; i += sample_bytes) {
      const float s = decode_sample(&block[i], *format);
      if (channels == 1) {
        out.samples.push_back(s);
        continue;
      }
      group_sum += static_cast<double>(s);
      if (++in_group == channels) {
        out.samples.push_back(static_cast<float>(group_sum / static_cast<double>(channels)));
        group_sum = 0.0;
        in_group = 0;
      }
    }
    if (got < want) {
      if (std::ferror(f)) return core::Error::from_os(errno);
      break;  // the file ends before the announced size; what was there counts
    }
    // `got` equals `want` here, so `left` stays a multiple of the sample size and ends at exactly
    // 0.
    left -= got;
  }
  if (in_group > 0) out.samples.push_back(static_cast<float>(group_sum / static_cast<double>(channels)));
  return out;
}

}  // namespace

core::Result<RecordingSamples> load_recording_wav(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  // errno is taken straight after the failed fopen, before another call can overwrite it.
  core::Result<RecordingSamples> loaded =
      f ? read_wav(f.get()) : core::Result<RecordingSamples>(core::Error::from_os(errno));
  if (!loaded) return core::Error(fmt::format("open wav {}: {}", path, loaded.error().to_string()));
  return loaded;
}

// Directories count too. A stat that fails for another reason, such as a parent directory that may
// not be searched, also gives false.
bool recording_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace murmelo::pipeline
