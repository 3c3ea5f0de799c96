// A scripted HTTP/1.1 server on 127.0.0.1 for tests: every connection carries one request, and the test's
// handler writes the raw response bytes itself, so odd status lines, missing fields, chunked or cut-off
// bodies and stalls are all easy to produce. The connection is closed when the handler returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace murmelo::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;                                          // as announced by Content-Length

  std::optional<std::string> header(std::string_view lower_name) const;
};

class HttpConnection {
 public:
  HttpConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  // Writes all bytes; false once the client is gone.
  bool send(std::string_view bytes);
  // Keeps the connection open without sending anything until the client hangs up or the server stops
  // (at most 60 s).
  void stall();
  // Waits `ms` milliseconds; false as soon as the client hangs up or the server stops.
  bool pause(int ms);

 private:
  int fd_;
  int stop_fd_;
};

// A whole response with Content-Length and "Connection: close"; `extra` lines are "Name: value".
std::string http_response(int code, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& extra = {});

class FakeHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace murmelo::testing
