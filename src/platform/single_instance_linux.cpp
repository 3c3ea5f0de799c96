/*
 * Decides by a file lock which process is the primary, and carries later starts to it over a Unix
 * socket. acquire() checks the folder, then tries the lock: the winner binds the socket, a loser
 * sends its start through hand_over() and waits for an acknowledgement. After listen(), one thread
 * polls the socket, a wake-up pipe and the open connections, and passes each decoded start to the
 * handler. Both the removal of a stale socket and the clean-up in release() depend on the lock
 * being held.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs.h"

namespace murmelo::platform {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxMessageBytes = 64 * 1024;
// Limits each wait in read_all, not the whole exchange: every chunk that arrives starts a new 5
// seconds.
constexpr int kIoTimeoutMs = 5000;
// A start sends its message at once: a connection that has not delivered all of it within this time is
// stalled and dropped, so it cannot hold up the starts behind it.
constexpr auto kConnectionDeadline = std::chrono::milliseconds(1000);
// Connections served side by side; beyond this the oldest is dropped for the newest.
constexpr size_t kMaxOpenConnections = 16;
// The running instance may still be starting up: it listens shortly after taking the lock.
constexpr int kConnectAttempts = 200;
// With 200 attempts the pauses add up to 10 seconds before a start gives up.
constexpr auto kConnectPause = std::chrono::milliseconds(50);
constexpr char kAck[] = "ok";

core::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // On Linux sun_path has 108 bytes including the closing NUL, so 107 characters still fit and 108
  // are refused.
  if (text.size() >= sizeof(addr.sun_path)) return core::Error("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Reads until end of stream, at most `limit` bytes, giving up after the timeout.
core::Result<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kIoTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return core::Error("the other instance did not answer in time");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_os(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so the text can pass the limit by up to one buffer before it is
    // refused.
    if (out.size() > limit) return core::Error("message too long");
  }
}

core::Result<int> connect_to(const fs::path& path) {
  MURMELO_TRY_ASSIGN(const sockaddr_un addr, socket_address(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Error::from_os(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Error::from_os(err);
  }
  return fd;
}

core::Status hand_over(const fs::path& socket_path, const SecondStart& start) {
  core::Result<int> fd = core::Error("not connected");
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    fd = connect_to(socket_path);
    if (fd) break;
    core::Clock::real().sleep_for(kConnectPause);
  }
  if (!fd) return std::move(fd).error().context("connect to the running instance");
  const core::UniqueFd guard(*fd);
  if (core::Status sent =
          core::write_all(*fd, encode_second_start(start), "the running instance closed the connection");
      !sent) {
    return sent;
  }
  ::shutdown(*fd, SHUT_WR);
  // The write side is shut down by now, which is how the primary learns that the message is
  // complete. The answer in turn ends when the primary closes the connection; if it closes without
  // acknowledging, the answer is empty and the check below fails.
  MURMELO_TRY_ASSIGN(const std::string answer, read_all(*fd, 16));
  if (answer != kAck) return core::Error("the running instance did not take the start");
  return {};
}

}  // namespace

// The folder comes first and every field ends in a NUL: folder "/a" with arguments "x" and ""
// gives "/a\0x\0\0". The final NUL is what lets an empty last argument survive decoding.
std::string encode_second_start(const SecondStart& start) {
  std::string out = start.cwd;
  out += '\0';
  for (const std::string& a : start.args) {
    out += a;
    out += '\0';
  }
  return out;
}

std::optional<SecondStart> decode_second_start(std::string_view bytes) {
  // With a NUL guaranteed at the end, the searches below always find one, and a message cut off
  // inside a field is rejected.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  SecondStart start;
  size_t pos = bytes.find('\0');
  start.cwd = std::string(bytes.substr(0, pos));
  ++pos;
  while (pos < bytes.size()) {
    const size_t end = bytes.find('\0', pos);
    start.args.emplace_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return start;
}

core::Status check_private_folder(const fs::path& folder, unsigned uid) {
  struct stat st {};
  // lstat looks at a link itself instead of its target, so a link fails the folder test below.
  if (::lstat(folder.c_str(), &st) != 0)
    return core::Error::from_os(errno).context(fs::path(folder).string());
  if (!S_ISDIR(st.st_mode)) return core::Error(folder.string() + " is not a folder");
  if (st.st_uid != uid) return core::Error(folder.string() + " belongs to another user");
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return core::Error(folder.string() + " is open to other users");
  return {};
}

fs::path SingleInstance::runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "murmelo";
  return fs::path(fmt::format("/tmp/murmelo-{}", ::getuid()));
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view key,
                                                                      const SecondStart& start,
                                                                      Outcome& outcome) {
  const fs::path folder = runtime_folder();
  // A folder that already exists is accepted here whatever it is; the check after this decides
  // whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Error::from_os(errno).context("mkdir " + core::path_text(folder));
  }
  MURMELO_TRY_STATUS(check_private_folder(folder, ::getuid()));

  const fs::path lock_path = folder / (std::string(key) + ".lock");
  const fs::path socket_path = folder / (std::string(key) + ".sock");
  // The flock belongs to the open file, so a child program that inherited the descriptor would
  // keep the lock alive; O_CLOEXEC prevents that.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return core::Error::from_os(errno).context("open " + core::path_text(lock_path));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return core::Error::from_os(err).context("lock " + core::path_text(lock_path));
    // Another start holds the lock: hand over, or report that it could not be reached (never run beside it).
    outcome = Outcome::HandOverFailed;
    // The outcome is set beforehand because a failure returns from this line.
    MURMELO_TRY_STATUS(hand_over(socket_path, start));
    outcome = Outcome::HandedOver;
    // A start that was handed over gets a null pointer, as it has no instance to own.
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock: any socket file is left over from a primary that died.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  const int listen_fd = addr ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (!addr || listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    // Built before the closes below, which could change errno.
    const core::Error err = addr ? core::Error::from_os(errno) : addr.error();
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return err.context("listen on " + core::path_text(socket_path));
  }
  outcome = Outcome::Primary;
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { release(); }

// The socket has been accepting connections since acquire(), so starts that come before this call
// wait in the kernel's queue until the thread picks them up.
core::Status SingleInstance::listen(std::function<void(SecondStart)> on_second_start) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return core::Error::from_os(errno);
  // Has to be in place before the thread starts, which reads it without a lock.
  on_second_start_ = std::move(on_second_start);
  MURMELO_TRY_ASSIGN(thread_, core::NamedThread::start("single-instance", [this] { accept_loop(); }));
  return {};
}

namespace {

// One accepted start whose message is still arriving.
struct OpenConnection {
  core::UniqueFd fd;
  std::string bytes;
  core::Clock::Instant deadline;
};

enum class ReadOutcome { More, Complete, Failed };

// Takes what has arrived without waiting; Complete at the end of the stream.
ReadOutcome read_available(OpenConnection& c) {
  char buf[4096];
  // Needs a non-blocking descriptor, which accept4 provides; a blocking one would halt the whole
  // loop at the last read.
  for (;;) {
    const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::More : ReadOutcome::Failed;
    if (n == 0) return ReadOutcome::Complete;
    c.bytes.append(buf, static_cast<size_t>(n));
    if (c.bytes.size() > kMaxMessageBytes) return ReadOutcome::Failed;
  }
}

}  // namespace

// Serves every open connection at once from one thread, each within its own deadline.
void SingleInstance::accept_loop() {
  // Stays in order of arrival, so the front is the oldest when room has to be made.
  std::vector<OpenConnection> open;
  std::vector<pollfd> fds;
  for (;;) {
    // These two entries come first, so connection i is found at fds[i + 2].
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}});
    for (const OpenConnection& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
    int timeout_ms = -1;
    if (!open.empty()) {
      const auto first = std::min_element(open.begin(), open.end(), [](const auto& a, const auto& b) {
                           return a.deadline < b.deadline;
                         })->deadline;
      // Rounded up so that poll does not wake too early: 0.4 ms left becomes 1, where rounding
      // down to 0 would spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - core::Clock::real().now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;

    std::vector<SecondStart> starts;
    const core::Clock::Instant now = core::Clock::real().now();
    std::vector<OpenConnection> still_open;
    for (size_t i = 0; i < open.size(); ++i) {
      OpenConnection& c = open[i];
      // Data is read before the deadline is looked at, so a message that is complete in this round
      // counts even if its time has just run out.
      const ReadOutcome outcome = fds[i + 2].revents != 0 ? read_available(c) : ReadOutcome::More;
      if (outcome == ReadOutcome::Complete) {
        if (std::optional<SecondStart> start = decode_second_start(c.bytes)) {
          (void)core::write_all(c.fd.get(), kAck, "closed");
          starts.push_back(std::move(*start));
        }
      } else if (outcome == ReadOutcome::More && now < c.deadline) {
        still_open.push_back(std::move(c));
      }
    }
    // Closes every connection that was not carried over. For a completed one this is the end of
    // stream its sender waits for, and it comes before the handlers run, so a slow handler does
    // not delay these answers.
    open = std::move(still_open);

    // Comes after the loop above because a new connection has no entry in fds until the next
    // round.
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        core::UniqueFd accepted(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only our own user's starts are taken; the folder's mode already keeps others out.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
          if (open.size() == kMaxOpenConnections) open.erase(open.begin());
          open.push_back({std::move(accepted), {}, now + kConnectionDeadline});
        }
      }
    }
    // Runs on this thread, so no connection is served until the handler returns.
    for (SecondStart& start : starts) {
      if (on_second_start_) on_second_start_(std::move(start));
    }
  }
}

// Can be called repeatedly, as the destructor does after an explicit call: each descriptor becomes
// -1 once closed. The thread is joined before any descriptor it polls is closed.
void SingleInstance::release() {
  if (wake_fd_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_fd_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  // Given up last: once the lock is free another start may bind the same path, and the unlink
  // above would then remove its socket.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace murmelo::platform
