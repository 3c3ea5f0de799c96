// The per-file download of pullweight: one GET through our own redirect loop, the status test, the body
// streamed into the temporary file with its SHA-256, the digest compare and the rename into place.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murmelo::pullweight {

// Bounds on a stalled transfer, so a dead connection ends the run with an error instead of hanging it.
struct TransferLimits {
  long connect_timeout_s = 30;     // name resolution, connection, proxy and TLS handshake
  long low_speed_bytes_per_s = 1;  // a transfer slower than this ...
  long low_speed_time_s = 60;      // ... for this long is abandoned
};

// The run's one HTTP client, lent to every file: one curl handle, so connections can be kept.
class HttpClient {
 public:
  // Fails with the client's error when curl cannot give a handle.
  static Result<HttpClient> build(const TransferLimits& limits);

  CURL* handle() const { return handle_.get(); }
  const char* error_buffer() const { return error_buffer_.get(); }
  void clear_error() { error_buffer_[0] = '\0'; }

 private:
  struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  HttpClient(CURL* handle, std::unique_ptr<char[]> error_buffer)
      : handle_(handle), error_buffer_(std::move(error_buffer)) {}

  std::unique_ptr<CURL, HandleDeleter> handle_;
  std::unique_ptr<char[]> error_buffer_;  // CURLOPT_ERRORBUFFER, which must not move
};

// Downloads `url` into `destination` through its temporary path. Errors: "GET {url}" around the client's
// error when no response head is obtained or the status is 400-599; the client's body error; the system's
// error for the file operations; the checksum mismatch.
Status fetch_file(HttpClient& client, std::string_view name, std::string_view url,
                  std::optional<std::string_view> sha256, const std::filesystem::path& destination);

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

// A reason phrase as the status error shows it: printable ASCII as is, except \ and " which get a
// backslash; \t \n \r \0; any other byte as \xHH.
std::string escape_reason_phrase(std::string_view phrase);

// "HTTP status client error (404 Not Found) for url (http://...)"; "server" for 500-599.
std::string status_error_text(int code, std::string_view reason, std::string_view url);

}  // namespace murmelo::pullweight
