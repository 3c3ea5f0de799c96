// Unpacking the Cohere model archive (a bzip2-compressed tar file) into the model folder. The archive's
// first path component is dropped, so the files land directly in the folder; entries whose path would
// leave the folder are refused; links and special entries become empty files; permissions and times are
// not applied. Progress goes out as `model://progress` with the phase "extract".
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalogue/download.h"
#include "core/error.h"

namespace murmelo {

inline constexpr char kCohereKey[] = "CohereTranscribe";

// The fixed figures of the extraction.
inline constexpr uint64_t kCohereUnpackedEstimate = 2411724800;  // 2300 MiB, sent as both totals
inline constexpr uint64_t kExtractReportStep = 8 * 1024 * 1024;  // more than this between two events

struct ExtractOutcome {
  Status status;
  // The failure came from the archive itself (unreadable, corrupt or hostile), so extracting it again
  // cannot succeed; false for failures writing the destination and for a cancel.
  bool archive_at_fault = false;
  uint64_t entries_written = 0;
  uint64_t bytes_written = 0;
};

// Blocking. Errors: "open archive {path}: …", "mkdir {path}: …", "read tar entries: …", "extract
// cancelled", "tar entry: …", "tar path: …", "refusing path-traversal entry in archive: {stored path}",
// "create {path}: …", "write {path}: …". Files written before a failure stay.
ExtractOutcome extract_model_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination, const DownloadContext& ctx);

// The entry path without its first component, as plain names, "/" and "\" both separating; an empty
// path when nothing remains; an error naming the stored path when a component is ".." or a drive.
Result<std::filesystem::path> archive_member_path(std::string_view stored);

}  // namespace murmelo
