/*
 * Runs several starts of one application inside a single process, against a runtime folder made
 * for the test. The first acquire for a key becomes primary and listens; a later acquire with the
 * same key hands over its arguments and working folder and gets a null instance back. The listener
 * is called on another thread, so the tests wait on a condition variable or poll an atomic
 * counter. The remaining tests cover release, refused folders and the message encoding.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "test_support.h"

namespace murmelo::platform {
namespace {

namespace fs = std::filesystem;

// dir_ must stay declared before env_: members are initialised in declaration order, and env_
// takes its value from dir_.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Group and other bits are cleared here whatever the umask left, so a refusal in a test comes
  // from what that test sets up.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path().string()};
};

TEST_F(SingleInstanceTest, SecondStartIsHandedToTheFirst) {
  SingleInstance::Outcome outcome{};
  auto first = SingleInstance::acquire("com.example.test", {}, outcome);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(outcome, SingleInstance::Outcome::Primary);
  // The mask keeps the nine permission bits, so set-id or sticky bits would not affect the
  // comparison.
  EXPECT_EQ(fs::status(dir_.path() / "murmelo").permissions() & fs::perms::all, fs::perms::owner_all);

  std::mutex m;
  std::condition_variable cv;
  std::optional<SecondStart> received;
  ASSERT_TRUE((*first)->listen([&](SecondStart s) {
    std::lock_guard lock(m);
    received = std::move(s);
    cv.notify_all();
  }));

  SingleInstance::Outcome second_outcome{};
  auto second =
      SingleInstance::acquire("com.example.test", {{"--flag", "two words"}, "/some/where"}, second_outcome);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second_outcome, SingleInstance::Outcome::HandedOver);
  // A handover is a success with a null pointer, so a caller has to look at the outcome before
  // using the instance.
  EXPECT_EQ(*second, nullptr);
  std::unique_lock lock(m);
  // The predicate also covers a message that arrived before the wait began, whose notification
  // would otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); }));
  EXPECT_EQ(received->cwd, "/some/where");
  EXPECT_EQ(received->args, (std::vector<std::string>{"--flag", "two words"}));
}

// Connects to the primary's socket and sends a byte now and then without ever finishing its message.
class StalledClient {
 public:
  explicit StalledClient(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and at most size - 1 bytes are copied, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // MSG_NOSIGNAL matters in this loop: once the primary closes the connection, a plain send
    // would raise SIGPIPE and end the test process.
    trickle_ = std::thread([this] {
      while (!stop_) {
        (void)::send(fd_, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~StalledClient() {
    stop_ = true;
    // Joining before the close keeps the thread from sending on a descriptor number that may
    // already belong to something else.
    trickle_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

TEST_F(SingleInstanceTest, AStalledConnectionDoesNotHoldUpTheNextStart) {
  SingleInstance::Outcome outcome{};
  auto first = SingleInstance::acquire("com.example.test", {}, outcome);
  ASSERT_TRUE(first) << first.error().to_string();
  std::atomic<int> received{0};
  ASSERT_TRUE((*first)->listen([&](SecondStart) { ++received; }));

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<StalledClient>(dir_.path() / "murmelo" / "com.example.test.sock"));
    ASSERT_TRUE(stalled.back()->connected());
  }
  // Gives the primary time to take up the three stalled connections, so the starts below really
  // compete with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 2; ++i) {
    SingleInstance::Outcome second_outcome{};
    auto second = SingleInstance::acquire("com.example.test", {{"again"}, "/"}, second_outcome);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second_outcome, SingleInstance::Outcome::HandedOver);
  }
  // A start is answered before its message reaches the listener on the serving thread.
  for (int i = 0; i < 200 && received.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(received.load(), 2);
}

TEST_F(SingleInstanceTest, ReleasedInstanceLetsTheNextStartBecomePrimary) {
  SingleInstance::Outcome outcome{};
  auto first = SingleInstance::acquire("com.example.test", {}, outcome);
  ASSERT_TRUE(first);
  (*first)->release();
  // first still holds its object here, so it is release, not destruction, that frees the key.
  auto next = SingleInstance::acquire("com.example.test", {}, outcome);
  ASSERT_TRUE(next);
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
  // Another key is another application.
  auto other = SingleInstance::acquire("com.example.other", {}, outcome);
  ASSERT_TRUE(other);
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsNotUsed) {
  fs::create_directory(dir_.path() / "murmelo");
  ::chmod((dir_.path() / "murmelo").c_str(), 0777);
  SingleInstance::Outcome outcome{};
  auto r = SingleInstance::acquire("com.example.test", {}, outcome);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("is open to other users"), std::string::npos);
  fs::remove(dir_.path() / "murmelo");
  // The link leads to dir_, whose own mode is 0700, so the refusal is due to the link and not to
  // the permissions behind it.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "murmelo");
  EXPECT_FALSE(SingleInstance::acquire("com.example.test", {}, outcome));
  // The folder passes on mode alone; asking for an owner other than the current user is what makes
  // it fail.
  EXPECT_FALSE(check_private_folder(dir_.path(), ::getuid() + 1));
}

TEST(SecondStartMessage, RoundTrips) {
  // An empty argument, a line feed and a non-ASCII letter rule out an encoding that splits on
  // lines or drops empty parts.
  const SecondStart start{{"", "a\nb", "ü"}, "/tmp/x y"};
  auto back = decode_second_start(encode_second_start(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->cwd, start.cwd);
  EXPECT_FALSE(decode_second_start(""));
  EXPECT_FALSE(decode_second_start("no terminator"));
}

}  // namespace
}  // namespace murmelo::platform
