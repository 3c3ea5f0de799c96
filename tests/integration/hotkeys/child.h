// A child program with its standard input and output on pipes, ended when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace murmelo::testing {

// Runs a program found on the PATH and talks to it line by line: send writes a line to its input,
// and line waits for one from its output. Bytes read past a newline stay in a buffer for the next
// call. Destruction closes the pipes, sends SIGTERM and waits, so it blocks until the program has
// exited.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if exec failed; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, read would never report the end of output.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }

  // The next line of output; empty after `timeout`.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Fixed once, so output trickling in without a newline cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return {};
      pollfd fd{from_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const auto n = read(from_, chunk, sizeof chunk);
      // End of output also gives an empty string, just like a timeout or a blank line.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

inline std::string to_hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes from 0x80 up do not become negative indexes; 'h' (0x68) gives "68".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace murmelo::testing
