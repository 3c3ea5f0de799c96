/*
 * Runs one accepting thread and one thread per connection. Each connection thread reads a request,
 * records a copy under the mutex, and then gives the handler the request and a connection to write
 * to. A stop pipe ties the threads together: the destructor writes one byte that no thread reads,
 * so the pipe stays readable and ends every poll that watches it, present or later. The lock
 * covers only the recorded requests; the thread list belongs to the accepting thread until that
 * has been joined.
 */
#include "fakes/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace murmelo::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr int kStallLimitMs = 60'000;

// Changes ASCII letters only, whatever the locale, so header names compare the same everywhere.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Waits until `fd` is readable or the server stops; false when stopping or on timeout.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    // A negative timeout waits without limit. An interrupted wait starts again with the full
    // timeout.
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // Stopping wins even when `fd` is readable too. A hang-up also counts as ready, and the
    // caller's recv then reports it.
    return n > 0 && fds[1].revents == 0;
  }
}

std::optional<HttpRequest> read_request(int fd, int stop_fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size is tested before each read, so the head can pass the limit by up to one buffer. The
    // 10 seconds apply to each wait, not to the whole request.
    if (head.size() > kMaxHead || !wait_readable(fd, stop_fd, 10'000)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(n));
  }
  // The last read may have brought the start of the body along, so it is copied out before the
  // resize drops it.
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.find("\r\n\r\n"));

  HttpRequest request;
  size_t line_end = head.find("\r\n");
  const std::string_view request_line = std::string_view(head).substr(0, line_end);
  const size_t first_space = request_line.find(' ');
  const size_t second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and has 6 - 3 - 1 =
  // 2 characters.
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    // The last field has no line break left after the cut above: the search gives npos, the line
    // takes the rest of the head, and the loop ends.
    line_end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  // A body announced by Content-Length is read whole (POST requests).
  if (const std::optional<std::string> length = request.header("content-length")) {
    const size_t wanted = std::stoul(*length);
    while (body.size() < wanted) {
      if (!wait_readable(fd, stop_fd, 10'000)) return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      body.append(buf, static_cast<size_t>(n));
    }
    // Drops whatever arrived beyond the announced length.
    body.resize(wanted);
  }
  request.body = std::move(body);
  return request;
}

}  // namespace

// The first field of that name wins. The comparison is exact, so a name with capitals finds
// nothing.
std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
    // a closed connection would raise SIGPIPE and by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HttpConnection::stall() { (void)pause(kStallLimitMs); }

bool HttpConnection::pause(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[1024];
  while (true) {
    // Recomputed on every round, so signals and incoming bytes don't lengthen the pause.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;  // the server is stopping
    if (n == 0) continue;
    // What the client sends meanwhile is read and thrown away; left unread, it would make each
    // poll return at once.
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) return false;  // the client hung up
  }
}

std::string http_response(int code, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const std::string& line : extra) out += line + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake http server: pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake http server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the stop pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  const char stop = 's';
  [[maybe_unused]] const ssize_t ignored = ::write(stop_pipe_[1], &stop, 1);
  // The acceptor goes first, since it alone adds to `connections_`. The descriptors are closed
  // after all joins because the threads still poll them. A handler that is busy elsewhere holds up
  // the destructor until it returns.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::accept_loop() {
  while (wait_readable(listen_fd_, stop_pipe_[0], -1)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends small writes without waiting to merge them, so a handler's separate pieces leave
    // promptly.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  // A request that breaks off or times out is neither recorded nor handled; its connection is just
  // closed.
  if (std::optional<HttpRequest> request = read_request(fd, stop_pipe_[0])) {
    {
      // Released before the handler runs, so a stalling handler blocks no other connection and may
      // itself call requests().
      const std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    HttpConnection connection(fd, stop_pipe_[0]);
    handler_(*request, connection);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace murmelo::testing
