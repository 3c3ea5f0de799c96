// Runs a built program as a child process and collects its exit code, standard output and standard error.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace murmelo::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::filesystem::path cwd;  // empty: the test's own working folder
  bool close_stderr = false;  // start the program with standard error closed
};

// The program's path and its arguments as execv takes them; `text` owns the strings `argv` points into.
struct ExecArgv {
  ExecArgv(const std::filesystem::path& program, const std::vector<std::string>& args)
      : text{program.string()} {
    text.insert(text.end(), args.begin(), args.end());
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ExecArgv(const ExecArgv&) = delete;
  ExecArgv& operator=(const ExecArgv&) = delete;

  std::vector<std::string> text;
  std::vector<char*> argv;
};

// Starts the program with its output discarded and returns its process id (-1 when it cannot start); the
// caller waits for it, or kills it.
inline pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ExecArgv exec(program, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(exec.argv[0], exec.argv.data());
    ::_exit(127);
  }
  return pid;
}

inline ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ProgramOptions& options = {}) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};

  ExecArgv exec(program, args);
  std::vector<char*>& argv = exec.argv;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (options.close_stderr) {
      ::close(STDERR_FILENO);
    } else {
      ::dup2(err_pipe[1], STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProgramRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace murmelo::testing
