// The helper programs the application starts to show a path in the file manager get the standard three
// descriptors and nothing else of ours, even when another part of the program left descriptors inheritable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "core/pool.h"
#include "platform/file_manager.h"
#include "test_support.h"

namespace murmelo::platform {
namespace {

namespace fs = std::filesystem;

class ChildDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(reports_);
    for (const char* name : {"xdg-open", "dbus-send"}) {
      fs::create_symlink(fs::path(MURMELO_BIN_DIR) / "fd_lister", bin_ / name);
      ASSERT_EQ(::mkfifo((reports_ / name).c_str(), 0600), 0);
    }
    // What a library or another thread may hold without close-on-exec at the moment of the start.
    ASSERT_EQ(::pipe(leaked_pipe_), 0);
    leaked_random_ = ::open("/dev/urandom", O_RDONLY);
    ASSERT_GE(leaked_random_, 0);
  }
  void TearDown() override {
    for (const int fd : {leaked_pipe_[0], leaked_pipe_[1], leaked_random_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The descriptor list the helper `name` reported, read from its FIFO as it arrives.
  std::string report(const char* name) {
    const int fd = ::open((reports_ / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "no FIFO";
    std::string text;
    // A safety net for a helper that never starts; the helpers answer at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;  // the helper closed its end
      }
    }
    ::close(fd);
    return text;
  }

  static std::set<std::string> descriptors(const std::string& report) {
    std::set<std::string> fds;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) fds.insert(line.substr(0, line.find(' ')));
    return fds;
  }

  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path reports_ = dir_.path() / "reports";
  testing::ScopedEnv path_{"PATH", bin_.string()};
  testing::ScopedEnv reports_env_{"MURMELO_TEST_FD_REPORTS", reports_.string()};
  int leaked_pipe_[2] = {-1, -1};
  int leaked_random_ = -1;
};

TEST_F(ChildDescriptors, TheFileManagerHelpersGetOnlyTheStandardStreams) {
  const std::set<std::string> standard = {"0", "1", "2"};
  const fs::path file = dir_.path() / "recording.wav";
  testing::write_file(file, "RIFF");
  core::BlockingPool pool;

  // A file: the file manager is asked over D-Bus, and as none answers, its folder is opened.
  ASSERT_TRUE(reveal_in_file_manager(file, false, pool));
  std::string seen = report("dbus-send");
  EXPECT_EQ(descriptors(seen), standard) << seen;
  seen = report("xdg-open");
  EXPECT_EQ(descriptors(seen), standard) << seen;

  // A folder is opened straight away.
  ASSERT_TRUE(reveal_in_file_manager(dir_.path(), true, pool));
  seen = report("xdg-open");
  EXPECT_EQ(descriptors(seen), standard) << seen;
}

}  // namespace
}  // namespace murmelo::platform
