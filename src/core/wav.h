// Writing 16-bit mono PCM WAV files: the canonical 44-byte header, then the samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

namespace murmelo::core {

// A float sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767 in single precision and truncated
// toward zero; NaN gives 0. So -32768 never occurs.
int16_t pcm16_from_float(float sample);

// Writes through an 8192-byte buffer. Both size fields stay 0 until `flush` or `finalize` fills them, so a
// recorder that flushes after every block leaves a playable file at any moment. A failed write leaves the
// writer usable: the next call tries again. Errors are the system's text "... (os error N)"; a write the
// system completes with zero bytes gives "failed to write the buffered data".
class WavWriter {
 public:
  static constexpr size_t kBufferBytes = 8192;
  static constexpr size_t kHeaderBytes = 44;

  // Creates or truncates `path` (a new file gets `mode`, less the umask) and buffers the header for one
  // channel, 16-bit integer PCM at `sample_rate_hz`, with both size fields 0. Missing folders are not
  // created.
  static Result<WavWriter> create(const std::filesystem::path& path, uint32_t sample_rate_hz,
                                  mode_t mode = 0666);
  // As `create`, but fails with the system's "exists" error instead of replacing a file at `path`.
  static Result<WavWriter> create_new(const std::filesystem::path& path, uint32_t sample_rate_hz,
                                      mode_t mode = 0666);

  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Without a finalize: one more attempt to write out the buffer and fill both sizes, failures ignored.
  // After a finalize that failed: one more attempt to write out the buffer.
  ~WavWriter();

  Status write_sample(float sample);
  Status write_pcm16(int16_t sample);
  // Stops at the first failure; the remaining samples are not written.
  Status write_samples(std::span<const float> samples);

  // Writes out the buffer and rewrites both size fields for the samples so far; writing continues at the
  // end of the data.
  Status flush();

  // Writes out the buffer, the RIFF size and the data size, and closes the file. Later writes fail.
  Status finalize();

  // Data bytes accepted so far, two per sample.
  uint32_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(UniqueFd fd, uint32_t sample_rate_hz);

  Status write_out();
  Status write_sizes();
  void close_quietly();

  UniqueFd fd_;
  std::vector<uint8_t> buffer_;
  uint32_t data_bytes_ = 0;
  bool finalized_ = false;
};

}  // namespace murmelo::core
