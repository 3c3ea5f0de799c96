/*
 * Builds a mono 16-bit WAV file piece by piece. The header is queued in the same buffer as the
 * samples, so it reaches the file with the first write-out. Samples go out by sequential writes,
 * while the two size fields are patched by positioned writes that leave the file offset at the end
 * of the data. The byte count covers samples accepted, not yet necessarily written, so the buffer
 * must be written out before the sizes are.
 */
#include "core/wav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "core/numeric.h"

namespace murmelo::core {
namespace {

constexpr std::string_view kZeroWrite = "failed to write the buffered data";
constexpr off_t kRiffSizeOffset = 4;
// The RIFF header takes 12 bytes, the fmt chunk 24 and the "data" tag 4, which puts this size at
// 40.
constexpr off_t kDataSizeOffset = 40;
// The RIFF size (data + 36) must still fit its 32-bit field; a wrapped size would misdescribe the file.
constexpr uint32_t kMaxDataBytes = UINT32_MAX - 36;
constexpr std::string_view kTooLarge = "WAV data would exceed the 4 GiB size limit";

// WAV numbers are little-endian: 0x1234 is stored as 34 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_tag(std::vector<uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

Status pwrite_u32(int fd, uint32_t v, off_t offset) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  size_t done = 0;
  while (done < sizeof bytes) {
    // After a short write the rest goes to its own place: with 3 bytes done, the last one lands at
    // offset + 3.
    const ssize_t n = ::pwrite(fd, bytes + done, sizeof bytes - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_os(errno);
    }
    if (n == 0) return Error(std::string(kZeroWrite));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<UniqueFd> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (!fd.valid()) return Error::from_os(errno);
  return fd;
}

}  // namespace

int16_t pcm16_from_float(float sample) {
  // NaN passes through the clamp and becomes 0 in the conversion.
  const float clamped = std::isnan(sample) ? sample : std::clamp(sample, -1.0f, 1.0f);
  // For example, 0.5 scales to 16383.5 and is stored as 16383.
  return saturating_cast<int16_t>(clamped * 32767.0f);
}

WavWriter::WavWriter(UniqueFd fd, uint32_t sample_rate_hz) : fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
  put_tag(buffer_, "RIFF");
  put_u32(buffer_, 0);
  put_tag(buffer_, "WAVE");
  put_tag(buffer_, "fmt ");
  // Length of the fmt fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16.
  put_u32(buffer_, 16);
  put_u16(buffer_, 1);  // integer PCM, never the extensible form
  put_u16(buffer_, 1);  // channels
  put_u32(buffer_, sample_rate_hz);
  put_u32(buffer_, sample_rate_hz * 2);  // byte rate
  put_u16(buffer_, 2);                   // block align
  put_u16(buffer_, 16);                  // bits per sample
  put_tag(buffer_, "data");
  put_u32(buffer_, 0);
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, uint32_t sample_rate_hz, mode_t mode) {
  MURMELO_TRY_ASSIGN(UniqueFd fd, open_for_writing(path, O_TRUNC, mode));
  // Nothing is written yet: the file stays empty until the first write-out.
  return WavWriter(std::move(fd), sample_rate_hz);
}

Result<WavWriter> WavWriter::create_new(const std::filesystem::path& path, uint32_t sample_rate_hz,
                                        mode_t mode) {
  MURMELO_TRY_ASSIGN(UniqueFd fd, open_for_writing(path, O_EXCL, mode));
  return WavWriter(std::move(fd), sample_rate_hz);
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far is completed and closed before its descriptor and buffer are replaced.
    close_quietly();
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    data_bytes_ = other.data_bytes_;
    finalized_ = other.finalized_;
  }
  return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

// A descriptor still open with `finalized_` set means an earlier finalize failed, so only the
// buffer is retried. The descriptor is closed whatever the outcome.
void WavWriter::close_quietly() {
  if (!fd_.valid()) return;
  if (!finalized_) {
    (void)finalize();
  } else {
    (void)write_out();
  }
  fd_.reset();
}

Status WavWriter::write_out() {
  size_t done = 0;
  Status status;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      status = Error::from_os(errno);
      break;
    }
    if (n == 0) {
      status = Error(std::string(kZeroWrite));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // What reached the file leaves the buffer; the rest waits for the next attempt.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

Status WavWriter::write_sizes() {
  // The RIFF size counts everything after its own field: for 1000 samples the data size is 2000
  // and this one 2036.
  MURMELO_TRY_STATUS(pwrite_u32(fd_.get(), data_bytes_ + 36, kRiffSizeOffset));
  return pwrite_u32(fd_.get(), data_bytes_, kDataSizeOffset);
}

Status WavWriter::write_pcm16(int16_t sample) {
  if (!fd_.valid() || finalized_) return Error::from_os(EBADF);
  // Subtracting from the constant keeps the check itself from overflowing. The last sample
  // accepted brings the count to 4294967258, and adding 36 still fits 32 bits.
  if (data_bytes_ > kMaxDataBytes - 2) return Error(std::string(kTooLarge));
  // The header and 4074 samples fill the buffer exactly (44 + 8148 = 8192), so the next sample
  // triggers a write-out. If that fails, the sample is neither queued nor counted, and the caller
  // may offer it again.
  if (buffer_.size() + 2 > kBufferBytes) MURMELO_TRY_STATUS(write_out());
  put_u16(buffer_, static_cast<uint16_t>(sample));
  data_bytes_ += 2;
  return {};
}

Status WavWriter::write_sample(float sample) { return write_pcm16(pcm16_from_float(sample)); }

Status WavWriter::write_samples(std::span<const float> samples) {
  // Samples before a failure stay accepted, so passing the whole span again would repeat them.
  for (const float s : samples) MURMELO_TRY_STATUS(write_sample(s));
  return {};
}

Status WavWriter::flush() {
  if (!fd_.valid() || finalized_) return Error::from_os(EBADF);
  // The sizes must not promise data the file lacks, so they are left alone if this fails.
  MURMELO_TRY_STATUS(write_out());
  return write_sizes();
}

Status WavWriter::finalize() {
  if (!fd_.valid() || finalized_) return Error::from_os(EBADF);
  // From here a failure leaves only the buffer for the destructor to retry, never the sizes.
  finalized_ = true;
  Status status = write_out();
  if (status) status = write_sizes();
  if (status) {
    // Closed only on success; after a failure the descriptor stays open for the destructor's
    // retry.
    fd_.reset();
  }
  return status;
}

}  // namespace murmelo::core
