// The per-file download of pullweight: one GET through our own redirect loop, the status test, the body
// streamed into the temporary file with its SHA-256, the digest compare and the rename into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace murmelo::pullweight {

// Downloads `url` into `destination` through its temporary path. Errors: "GET {url}" around the client's
// error when no response head is obtained or the status is 400-599; the client's body error; the system's
// error for the file operations; the checksum mismatch; "{name}: more than {max_bytes} bytes — discarded"
// when the response announces or sends more than `max_bytes` (the temporary file is then removed).
core::Status fetch_file(net::HttpClient& client, std::string_view name, std::string_view url,
                        std::optional<std::string_view> sha256, const std::filesystem::path& destination,
                        uint64_t max_bytes);

// Counts received bytes and says when a progress line is due: whenever more than a twentieth of the
// content length has arrived since the last line. A content length of 0 (not stated) never reports.
class ProgressMeter {
 public:
  explicit ProgressMeter(uint64_t content_length) : content_length_(content_length) {}
  // Adds one chunk; returns the percentage to print, if a line is due.
  std::optional<uint64_t> add(uint64_t chunk_length);

 private:
  uint64_t content_length_;
  uint64_t received_ = 0;
  uint64_t last_reported_ = 0;
};

// The destination with its last extension replaced by "part" (a name without a dot, or whose only dot is
// its first character, gains ".part").
std::filesystem::path temporary_path(const std::filesystem::path& destination);

// Same length, and equal after mapping ASCII A-Z to a-z; nothing else is folded.
bool digests_match(std::string_view expected, std::string_view actual);

}  // namespace murmelo::pullweight
