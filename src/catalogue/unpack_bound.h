// The bounds every archive extraction keeps: each entry yields no more than the size its header declares,
// and the whole archive no more than a ceiling set from the size the download was expected to have and the
// size it really has. A tiny
// archive that claims (or, sparse or highly compressed, really holds) gigabytes is refused before it fills
// the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"

struct archive;
struct archive_entry;

namespace murmelo::catalogue {

// How many times its download size an archive may unpack to. Model weights hardly compress (1.7 GB of
// archive hold 2.3 GB), programs and libraries about threefold.
inline constexpr uint64_t kModelArchiveUnpackFactor = 4;
inline constexpr uint64_t kProgramArchiveUnpackFactor = 8;

// `factor` times `download_size`, saturating.
uint64_t unpack_ceiling(uint64_t download_size, uint64_t factor);

// The most a downloaded archive may unpack to: `factor` times the smaller of the size its row expects and the
// bytes actually received. A row's size alone would let a tiny archive standing in for a big one write
// gigabytes; real archives unpack to well under the factor times what they weigh (the Cohere archive to 1.4
// times, the server's to about 3).
uint64_t unpack_ceiling(uint64_t expected_size, uint64_t received_size, uint64_t factor);

class UnpackBudget {
 public:
  explicit UnpackBudget(uint64_t ceiling_bytes) : ceiling_(ceiling_bytes) {}

  uint64_t ceiling() const { return ceiling_; }
  uint64_t used() const { return used_; }

  // Refuses an entry whose declared size alone goes past what is left, before anything of it is written.
  core::Status admit(std::optional<uint64_t> declared) const;
  // Counts `bytes` against the ceiling; refuses them, counting nothing, when they do not fit.
  core::Status take(uint64_t bytes);

 private:
  core::Error over_ceiling() const;

  uint64_t ceiling_;
  uint64_t used_ = 0;
};

// The entry's declared size, when its header gives one.
std::optional<uint64_t> declared_size(archive_entry* entry);

struct EntryCopy {
  // DiskFull: the file system has no room left (or the user's quota none); Disk: any other write failure.
  enum class Fault { None = 0, Reader, Disk, DiskFull, Bound, Cancelled };
  Fault fault = Fault::None;
  // The disk's or the bound's text; for a reader fault the caller asks the reader itself.
  std::optional<core::Error> error;
  uint64_t copied = 0;
};

// Copies the current entry's data from `reader` into `fd` through an 8 KiB buffer, repeating reads the
// reader asks to repeat, and stops at the first byte past `declared` or past the budget. `cancel`, when
// given, is looked at before each piece.
EntryCopy copy_entry_data(archive* reader, std::optional<uint64_t> declared, int fd, UnpackBudget& budget,
                          const core::CancelFlag* cancel);

}  // namespace murmelo::catalogue
