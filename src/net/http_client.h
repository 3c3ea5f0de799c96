// The HTTP client: one GET at a time on a kept connection, redirects followed by our own loop (so every
// address of the chain is checked and named in errors), statuses 400-599 refused with their reason
// phrase, and the accepted body streamed to the caller. A proxy from the environment is used except for
// loopback hosts (net/loopback.h), decided anew for each address of a redirect chain. The transfer library
// stays inside the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace murmelo::net {

// Bounds on a stalled transfer, so a dead connection ends with an error instead of hanging.
struct TransferLimits {
  long connect_timeout_s = 30;  // name resolution, connection, proxy and TLS handshake
  // A transfer slower than this for `low_speed_time_s` is abandoned: a trickle of a few bytes a second
  // would otherwise hold a multi-gigabyte download for ever. No real download stays below 1 KiB/s for 30 s.
  long low_speed_bytes_per_s = 1024;
  long low_speed_time_s = 30;
  // Certificate authorities trusted in place of the system's store (a loopback HTTPS host in tests);
  // empty: the system's store.
  std::string ca_file;
};

// The head of the accepted response (after redirects).
struct ResponseHead {
  int code = 0;
  std::string reason;
  std::string url;                           // the address that answered
  std::optional<uint64_t> content_length;    // only when no transfer coding frames the body
  std::optional<std::string> content_range;  // the Content-Range field as sent, blanks trimmed
};

// Receives the accepted response. An error from any call stops the transfer and is what `get` returns,
// unchanged.
class ResponseSink {
 public:
  virtual core::Status on_head(const ResponseHead& head) = 0;
  virtual core::Status on_body(std::string_view chunk) = 0;
  // Called about once a second for the whole exchange, also while nothing arrives (connecting, a stalled
  // body), so a cancel takes effect without waiting for data.
  virtual core::Status poll() { return {}; }

 protected:
  ~ResponseSink() = default;
};

// What a GET may add to the plain request.
struct GetOptions {
  // Extra header fields ("Range: bytes=100-"), sent on every request of the redirect chain.
  std::vector<std::string> headers;
  // Hand responses with statuses 400-599 to the sink instead of refusing them, for callers that give some
  // of them a meaning of their own (416 on a resumed download).
  bool error_statuses_to_sink = false;
};

class HttpClient {
 public:
  // Fails with the client's error when no transfer handle can be had. `user_agent` goes on every request.
  static core::Result<HttpClient> build(const TransferLimits& limits, std::string_view user_agent);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GETs `url`, following up to ten redirects (301, 302, 303, 307, 308 with a usable Location) to http or
  // https addresses only; a chain that starts on https never follows a redirect off it. Errors: "GET {url}"
  // around the client's error when no response head is obtained, the redirect or address error, or the status
  // error for 400-599; the sink's own error unchanged; "error decoding response body" around the client's
  // error when the body breaks off.
  core::Status get(std::string_view url, ResponseSink& sink);
  core::Status get(std::string_view url, ResponseSink& sink, const GetOptions& options);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A reason phrase as the status error shows it: printable ASCII as is, except \ and " which get a
// backslash; \t \n \r \0; any other byte as \xHH.
std::string escape_reason_phrase(std::string_view phrase);

// "HTTP status client error (404 Not Found) for url (http://...)"; "server" for 500-599.
std::string status_error_text(int code, std::string_view reason, std::string_view url);

}  // namespace murmelo::net
