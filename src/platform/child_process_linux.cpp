#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/thread.h"

extern char** environ;

namespace murmelo::platform {
namespace {

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls are made.
struct ExecImage {
  std::string program;
  std::vector<std::string> strings;  // argv then envp entries
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;  // where the descriptor sweep stops when the system cannot close a range
  bool dies_with_parent = true;
};

// The file a program name without a slash stands for: the first executable file of that name in the
// folders of PATH. Looked up before the fork, where anything may still be called.
core::Result<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t end = std::min(folders.find(':'), folders.size());
    const std::string folder(folders.substr(0, end));
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == folders.size()) return core::Error::from_os(ENOENT);
    folders.remove_prefix(end + 1);
  }
}

core::Result<ExecImage> prepare(const SpawnSpec& spec) {
  ExecImage image;
  const std::string given = spec.program.string();
  if (given.find('/') == std::string::npos) {
    MURMELO_TRY_ASSIGN(image.program, find_on_path(given));
  } else {
    image.program = given;
  }
  image.dies_with_parent = spec.lifetime != ChildLifetime::Detached;
  std::vector<std::string> args;
  args.push_back(given);
  for (const std::string& a : spec.args) args.push_back(a);
  std::vector<std::string> env;
  std::optional<std::string> library_path;
  auto replaced = [&spec](const std::string& entry) {
    for (const auto& [name, value] : spec.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("LD_LIBRARY_PATH=")) {
      library_path = entry.substr(16);
      continue;
    }
    if (replaced(entry)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
  if (spec.library_dir) {
    std::string value = spec.library_dir->string();
    if (library_path && !library_path->empty()) value += ":" + *library_path;
    env.push_back("LD_LIBRARY_PATH=" + value);
  } else if (library_path) {
    env.push_back("LD_LIBRARY_PATH=" + *library_path);
  }
  image.strings = args;
  image.strings.insert(image.strings.end(), env.begin(), env.end());
  for (std::size_t i = 0; i < args.size(); ++i) image.argv.push_back(image.strings[i].data());
  image.argv.push_back(nullptr);
  for (std::size_t i = args.size(); i < image.strings.size(); ++i) {
    image.envp.push_back(image.strings[i].data());
  }
  image.envp.push_back(nullptr);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    image.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  return image;
}

// Every descriptor above the standard three is closed when the program starts: a descriptor another
// thread opened without close-on-exec would otherwise live on in the child (sockets, the settings file).
// The exec report pipe stays usable until the exec itself.
void close_inherited_at_exec(const ExecImage& image) {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < image.max_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_main(const ExecImage& image, pid_t parent, int report_fd) {
  int err = 0;
  if (::setpgid(0, 0) != 0) err = errno;
  if (err == 0 && image.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have ended before the signal was armed; then nobody would ever kill this child.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
  }
  if (err == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
      err = errno;
    }
    if (null_fd > 2) ::close(null_fd);
  }
  if (err == 0) {
    close_inherited_at_exec(image);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(image.program.c_str(), image.argv.data(), image.envp.data());
    err = errno;
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Forks and runs the program; the exec's outcome comes back through a close-on-exec pipe.
core::Result<pid_t> fork_exec(const ExecImage& image) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::Error::from_os(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return core::Error::from_os(err);
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child_main(image, parent, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == sizeof child_errno) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::Error::from_os(child_errno);
  }
  return pid;
}

// The one thread that forks children; it is never stopped, so the parent-death signal of its children
// fires only when the process ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread must outlive every child
    return *spawner;
  }

  core::Result<pid_t> spawn(const ExecImage& image) {
    std::packaged_task<core::Result<pid_t>()> task([&image] { return fork_exec(image); });
    std::future<core::Result<pid_t>> outcome = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!thread_started_) {
        core::Result<core::NamedThread> started =
            core::NamedThread::start("child-spawner", [this] { loop(); });
        if (!started) return std::move(started).error();
        thread_ = std::move(started).value();
        thread_started_ = true;
      }
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return outcome.get();
  }

 private:
  Spawner() = default;

  void loop() {
    for (;;) {
      std::packaged_task<core::Result<pid_t>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<core::Result<pid_t>()>> queue_;
  bool thread_started_ = false;
  core::NamedThread thread_;
};

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev != nullptr) return fmt::format("killed by signal {} (SIG{})", *signal, abbrev);
    return fmt::format("killed by signal {}", *signal);
  }
  return "ended";
}

core::Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& spec) {
  MURMELO_TRY_ASSIGN(const ExecImage image, prepare(spec));
  MURMELO_TRY_ASSIGN(const pid_t pid, Spawner::instance().spawn(image));
  return ChildProcess(pid, spec.lifetime);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && lifetime_ == ChildLifetime::Contained) {
      kill();
      (void)wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    lifetime_ = other.lifetime_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && lifetime_ == ChildLifetime::Contained) {
    kill();
    (void)wait();
  }
}

core::Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (pid_ <= 0) return core::Error("the child was already reaped");
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return core::Error::from_os(errno);
  if (r == 0) return std::optional<ExitStatus>();
  pid_ = -1;
  return std::optional<ExitStatus>(decode(status));
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // The whole group: the program's own helpers go with it.
  if (::kill(-pid_, SIGKILL) != 0) (void)::kill(pid_, SIGKILL);
}

core::Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return core::Error("the child was already reaped");
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return core::Error::from_os(errno);
  pid_ = -1;
  return decode(status);
}

}  // namespace murmelo::platform
