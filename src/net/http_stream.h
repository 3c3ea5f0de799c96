// Streamed HTTP exchanges for local servers: one request (GET or POST with a body) whose response body is
// handed to the caller piece by piece as it arrives, with a poll hook through which the caller can end the
// exchange at any moment (cancellation, idle timers, deadlines). libcurl stays out of this header.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace murmelo::net {

// The poll hook runs at least this often, also while the exchange waits for the network.
inline constexpr std::chrono::milliseconds kStreamPollInterval{50};

struct StreamRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // Bound on name resolution and connection; zero leaves the transport's default.
  std::chrono::milliseconds connect_timeout{0};
  // Bound on the whole exchange, head and body; absent means none.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// A handler that throws is reported as a panic and ends the exchange as a failure carrying its text.
struct StreamHandler {
  // The final response head has arrived (status code and reason phrase); false ends the exchange before
  // the body is read. May be empty.
  std::function<bool(int status, std::string_view reason)> on_head;
  // One piece of the body, in order; false ends the exchange. May be empty.
  std::function<bool(std::string_view piece)> on_body;
  // Polled at least every 50 ms from the request's start to its end; false ends the exchange. May be empty.
  std::function<bool()> keep_going;
};

enum class StreamEnd {
  Finished = 1,  // the whole body was read
  Stopped,       // a callback ended the exchange
  SendFailed,    // no response head: connection, name, time-out before the head
  ReadFailed,    // the body broke off or timed out after the head
};

struct StreamResult {
  StreamEnd end = StreamEnd::Finished;
  int status = 0;  // 0 when no head arrived
  std::string reason;
  std::optional<core::Error> error;  // the transport's description for SendFailed and ReadFailed
};

// Runs one exchange on the calling thread. Only http and https addresses are requested; redirects are not
// followed; a proxy from the environment is used except for loopback hosts (net/loopback.h). Fails (as
// SendFailed) when the client cannot be set up or the address is refused.
StreamResult stream(const StreamRequest& request, const StreamHandler& handler);

}  // namespace murmelo::net
