// Unpacking the Cohere model archive (a bzip2-compressed tar file) into the model folder. The archive's
// first path component is dropped, so the files land directly in the folder; entries whose path would
// leave the folder are refused; links and special entries become empty files; permissions and times are
// not applied. Progress goes out as `model://progress` with the phase "extract".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "catalogue/download.h"
#include "catalogue/unpack_bound.h"
#include "core/clock.h"
#include "core/error.h"

namespace murmelo::catalogue {

inline constexpr char kCohereKey[] = "CohereTranscribe";

// The fixed figures of the extraction.
inline constexpr uint64_t kCohereUnpackedEstimate = 2411724800;  // 2300 MiB, sent as both totals
inline constexpr uint64_t kExtractReportStep = 8 * 1024 * 1024;  // more than this between two events

// The head of the error when the disk has no room for what is left to unpack.
inline constexpr std::string_view kDiskFullText =
    "There isn't enough free disk space to unpack the model, so it stopped; free some space before trying "
    "again";

// Bytes free for an unprivileged writer on the file system that holds `path`.
using FreeBytes = std::function<core::Result<uint64_t>(const std::filesystem::path&)>;
core::Result<uint64_t> file_system_free_bytes(const std::filesystem::path& path);

// What an extraction may write.
struct UnpackLimits {
  explicit UnpackLimits(uint64_t max_total, uint64_t expected_total = 0,
                        FreeBytes read_free = file_system_free_bytes)
      : max_bytes(max_total), expected_bytes(expected_total), free_bytes(std::move(read_free)) {}

  // The whole archive is refused past this many bytes.
  uint64_t max_bytes;
  // What a whole extraction writes: this much must be free before anything is written.
  uint64_t expected_bytes;
  // Read before the extraction and before every entry, which must fit in what is free.
  FreeBytes free_bytes;
};

struct ExtractOutcome {
  core::Status status;
  // The failure came from the archive itself (unreadable, corrupt, hostile or past its bounds), so
  // extracting it again cannot succeed; false for failures writing the destination and for a cancel.
  bool archive_at_fault = false;
  // The disk has no room for the rest: the extraction stopped for good before filling it (or at the first
  // write it refused), with `kDiskFullText`. Another attempt fails the same way until space is freed.
  bool disk_full = false;
  uint64_t entries_written = 0;
  uint64_t bytes_written = 0;
};

// Blocking. Unpacks into `destination` itself, every entry held to its declared size and the whole archive
// to `limits.max_bytes`; the cancel flag is looked at before every entry and every piece of data. The
// free space must hold `limits.expected_bytes` before the first entry and each entry's declared size before
// it is written. Errors: "open archive {path}: …", "mkdir {path}: …", "read tar entries: …", "extract
// cancelled", "tar entry: …", "tar path: …", "refusing path-traversal entry in archive: {stored path}",
// "create {path}: …", "write {path}: …" (a reader, disk or bound failure; a file refused by a bound or a
// full disk is removed), and `kDiskFullText` with what is missing or the refused write. Files written before
// a failure stay.
ExtractOutcome extract_model_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination, const DownloadContext& ctx,
                                     const UnpackLimits& limits);

// The folder beside `folder` that its archive is unpacked into: the folder's name with ".partial" added.
std::filesystem::path model_staging_folder(const std::filesystem::path& folder);

// Blocking. Unpacks `archive` into the staging folder (a folder left there by an interrupted attempt is
// removed first), seals it and only then renames it into the place of `folder`, replacing an incomplete
// folder found there. So `folder` is either what it was or a whole, sealed extraction, whenever the
// process is killed. Every failure removes the staging folder. Errors: those of `extract_model_archive`,
// "remove stale {path}: …", "seal {path}: …" and "finalize install {path}: …".
ExtractOutcome install_model_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& folder, const DownloadContext& ctx,
                                     const UnpackLimits& limits);

// For quitting: cancels every running `install_model_archive` and waits, at most `timeout` on `clock`,
// until each has removed its staging folder. Any started later fails at once with "extract cancelled".
// True when none is left running.
bool stop_model_extractions(core::Clock& clock, core::Clock::Duration timeout);

// The entry path without its first component, as plain names, "/" and "\" both separating; an empty
// path when nothing remains; an error naming the stored path when a component is ".." or a drive.
core::Result<std::filesystem::path> archive_member_path(std::string_view stored);

}  // namespace murmelo::catalogue
