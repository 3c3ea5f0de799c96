// The desktop application as a child process under test: started with its own data home, runtime folder
// and autostart folder, its console output captured to a file that tests wait on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "test_support.h"

namespace murmelo::testing {

inline const std::filesystem::path kMurmeloProgram = std::filesystem::path(MURMELO_BIN_DIR) / "murmelo";

class AppHome {
 public:
  AppHome() {
    std::filesystem::create_directories(data_home());
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  std::filesystem::path data_home() const { return dir_.path() / "home"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }
  std::filesystem::path config_home() const { return dir_.path() / "config-home"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class AppProcess {
 public:
  // `extra_env` adds to or overrides the environment; a variable given no value is removed from it.
  AppProcess(const AppHome& home, const std::string& name,
             const std::map<std::string, std::optional<std::string>>& extra_env = {})
      : output_(home.root() / (name + ".out")) {
    std::map<std::string, std::optional<std::string>> env = {
        {"MURMELO_HOME", home.data_home().string()},
        {"XDG_RUNTIME_DIR", home.runtime().string()},
        {"XDG_CONFIG_HOME", home.config_home().string()},
        {"XDG_CACHE_HOME", (home.root() / "cache").string()},
        {"NO_COLOR", "1"},
        {"MURMELO_LOG", "info,murmelo=debug,murmelo_lib::shell=trace"},
    };
    for (auto& [k, v] : extra_env) env[k] = v;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execl(kMurmeloProgram.c_str(), kMurmeloProgram.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~AppProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(output_); }

  // Waits until the output holds `text`; false after `timeout` or when the process ended first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = core::Clock::real().now() + timeout;
    while (core::Clock::real().now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      if (poll_exit()) return output().find(text) != std::string::npos;
      core::Clock::real().sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit code once the process has ended within `timeout` (-1 for a signal), else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = core::Clock::real().now() + timeout;
    while (!poll_exit() && core::Clock::real().now() < deadline)
      core::Clock::real().sleep_for(std::chrono::milliseconds(50));
    return exit_code_;
  }

  // Occurrences of `text` in the output.
  size_t count(const std::string& text) const {
    const std::string out = output();
    size_t n = 0;
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++n;
    return n;
  }

 private:
  bool poll_exit() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    return false;
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace murmelo::testing
