#include "core/console_entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace murmelo::core {
namespace {

// Unbuffered, so the report is out before the process ends; a closed or broken stream is ignored.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void flush_stdout() {
  std::cout.flush();
  std::fflush(stdout);
}

std::string exception_text(const std::exception_ptr& current) {
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void write_fault(std::string_view message) { write_stderr(fmt::format("fatal: {}\n", message)); }

[[noreturn]] void fault_exit(std::string_view message) {
  write_fault(message);
  flush_stdout();
  ::_exit(kExitInternalFault);
}

// An exception leaving a thread or a noexcept function is an internal fault too, not an abort.
[[noreturn]] void on_terminate() {
  const std::exception_ptr current = std::current_exception();
  fault_exit(current ? exception_text(current) : "terminate called without an active exception");
}

void prepare_process() {
  prepare_standard_streams();
  std::set_terminate(on_terminate);
}

void append_with_continuation(std::string& out, std::string_view message, std::string_view continuation) {
  for (const char c : message) {
    out += c;
    if (c == '\n') out += continuation;
  }
}

}  // namespace

void prepare_standard_streams() {
  // A closed standard stream must not be handed out as the descriptor of a file we write, or the report
  // would land in that file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // A reader that went away gives a write error to ignore, not a kill: the exit code must still be ours.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string render_error_report(const Error& error) {
  const std::vector<std::string>& chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain.size() > 2;
    for (size_t i = 1; i < chain.size(); ++i) {
      out += '\n';
      out += numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
      append_with_continuation(out, chain[i],
                               numbered ? std::string_view("       ") : std::string_view("    "));
    }
  }
  out += '\n';
  return out;
}

int run_console_tool(const std::function<Status()>& operation) {
  prepare_process();
  int code = kExitSuccess;
  try {
    const Status outcome = operation();
    if (!outcome) {
      write_stderr(render_error_report(outcome.error()));
      code = kExitFailure;
    }
  } catch (...) {
    write_fault(exception_text(std::current_exception()));
    code = kExitInternalFault;
  }
  flush_stdout();
  return code;
}

void internal_fault(std::string_view message) { fault_exit(message); }

}  // namespace murmelo::core
