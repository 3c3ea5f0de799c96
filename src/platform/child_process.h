// Every child process of the application starts here: in its own process group, with the null device as
// its standard streams and no other descriptor of ours. A contained child (the default) dies with us: it is
// killed by the system when the application ends (a parent-death signal, armed in the child before it runs
// the program). The signal fires when the thread that forked the child ends, so every child is forked by
// one spawner thread that lives as long as the process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace murmelo::platform {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // "exit code: 1", or "killed by signal 9 (SIGKILL)".
  std::string to_string() const;
};

// Whether a child ends with us.
enum class ChildLifetime {
  // Killed when the application ends and when its ChildProcess is dropped unwaited.
  Contained = 1,
  // Lives on: a helper that hands work to the desktop (xdg-open may turn into the file manager itself).
  // Dropping its ChildProcess unwaited leaves it running, unreaped.
  Detached,
};

struct SpawnSpec {
  // A name without a slash is looked up on PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  // Prepended to LD_LIBRARY_PATH, so libraries shipped beside the program are found.
  std::optional<std::filesystem::path> library_dir;
  // Set in the child's environment, replacing inherited values of the same names. A process's environment
  // is readable by its own user only, unlike its command line.
  std::vector<std::pair<std::string, std::string>> env;
  ChildLifetime lifetime = ChildLifetime::Contained;
};

// One started child. Destroying a contained child without `wait` kills its process group and reaps it,
// like closing a kill-on-close job.
class ChildProcess {
 public:
  // Forks on the spawner thread and runs the program; fails with the system's error when the program
  // cannot be started (not found, not executable, no process left).
  static core::Result<ChildProcess> spawn(const SpawnSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), lifetime_(other.lifetime_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Without waiting: nothing while the child runs, its status once it has ended (the child is reaped).
  core::Result<std::optional<ExitStatus>> try_wait();
  // Sends SIGKILL to the child's process group; an already ended child is no error.
  void kill();
  // Waits for the child to end and reaps it.
  core::Result<ExitStatus> wait();

 private:
  ChildProcess(pid_t pid, ChildLifetime lifetime) : pid_(pid), lifetime_(lifetime) {}

  pid_t pid_ = -1;  // -1 once reaped
  ChildLifetime lifetime_ = ChildLifetime::Contained;
};

}  // namespace murmelo::platform
