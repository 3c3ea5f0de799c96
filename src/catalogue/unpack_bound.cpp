/*
 * Copies archive entries from a libarchive reader to a file descriptor while holding the unpacked
 * bytes to a per-entry and a whole-archive limit. One budget has to serve all entries of an
 * archive, since its running count is what bounds their sum. The early check of a declared size
 * reserves nothing; the copy loop charges the budget piece by piece, before each write.
 */
#include "catalogue/unpack_bound.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.h"

namespace murmelo::catalogue {
namespace {

constexpr size_t kCopyBuffer = 8 * 1024;
constexpr char kZeroWrite[] = "the disk accepted no bytes";

}  // namespace

uint64_t unpack_ceiling(uint64_t download_size, uint64_t factor) {
  // Dividing the maximum tests for overflow without causing it; a zero factor is excluded first
  // because it would divide by zero.
  if (factor != 0 && download_size > std::numeric_limits<uint64_t>::max() / factor) {
    return std::numeric_limits<uint64_t>::max();
  }
  return download_size * factor;
}

uint64_t unpack_ceiling(uint64_t expected_size, uint64_t received_size, uint64_t factor) {
  // With 1000 bytes expected, 10 received and a factor of 4, the ceiling is 40, not 4000.
  return unpack_ceiling(std::min(expected_size, received_size), factor);
}

core::Error UnpackBudget::over_ceiling() const {
  return core::Error(fmt::format(
      "the archive unpacks to more than {} bytes, far more than this download can hold", ceiling_));
}

core::Status UnpackBudget::admit(std::optional<uint64_t> declared) const {
  // used_ never passes ceiling_, so the subtraction cannot wrap, while adding the two sizes could.
  // With a ceiling of 100 and 70 used, 30 is admitted and 31 refused. An undeclared size passes
  // here and is bounded by take() alone.
  if (declared && *declared > ceiling_ - used_) return over_ceiling();
  return {};
}

core::Status UnpackBudget::take(uint64_t bytes) {
  if (bytes > ceiling_ - used_) return over_ceiling();
  used_ += bytes;
  return {};
}

std::optional<uint64_t> declared_size(archive_entry* entry) {
  if (!archive_entry_size_is_set(entry)) return std::nullopt;
  const la_int64_t size = archive_entry_size(entry);
  if (size < 0) return std::nullopt;
  return static_cast<uint64_t>(size);
}

EntryCopy copy_entry_data(archive* reader, std::optional<uint64_t> declared, int fd, UnpackBudget& budget,
                          const core::CancelFlag* cancel) {
  EntryCopy out;
  std::array<char, kCopyBuffer> buffer{};
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) {
      out.fault = EntryCopy::Fault::Cancelled;
      return out;
    }
    const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
    // ARCHIVE_RETRY is itself negative, so it must be tested before the general error case.
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0) {
      out.fault = EntryCopy::Fault::Reader;
      return out;
    }
    // Zero marks the end of the entry's data. An entry shorter than its declared size ends here
    // without a fault.
    if (n == 0) return out;
    // out.copied stays within the declared size, so the subtraction below cannot wrap. With 10000
    // declared and 8192 copied, 1808 remain and a piece of 1809 is refused, without being charged
    // to the budget.
    const auto piece = static_cast<uint64_t>(n);
    // Sparse entries come back with their holes filled in, so holes count like data.
    core::Status fits = declared && piece > *declared - out.copied
                            ? core::Status(core::Error(fmt::format(
                                  "the entry holds more than the {} bytes its header declares", *declared)))
                            : budget.take(piece);
    if (!fits) {
      out.fault = EntryCopy::Fault::Bound;
      out.error = std::move(fits).error();
      return out;
    }
    core::Status written =
        core::write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), kZeroWrite);
    if (!written) {
      const int code = written.error().os_code();
      out.fault = code == ENOSPC || code == EDQUOT ? EntryCopy::Fault::DiskFull : EntryCopy::Fault::Disk;
      out.error = std::move(written).error();
      return out;
    }
    // Added only after the whole piece is written, so after a write fault the budget has charged a
    // piece that copied leaves out.
    out.copied += piece;
  }
}

}  // namespace murmelo::catalogue
