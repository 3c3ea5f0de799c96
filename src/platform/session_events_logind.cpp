/*
 * Turns two logind signals into session notices on a thread of its own. start() opens the system
 * bus, adds both matches and creates an eventfd before it launches the thread; from then on only
 * that thread uses the bus, since an sd-bus connection must not be used by two threads at once.
 * stop() wakes and joins the thread before it frees what the thread uses, and it doubles as the
 * clean-up after a failed start.
 */
#include "platform/session_events_logind.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/panic.h"
#include "core/thread.h"

namespace murmelo::platform {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";

// sd-bus returns failures as negative errno values, so the sign is turned for strerror: -2 becomes
// 2, ENOENT.
core::Error bus_error(const char* what, int r) {
  return core::Error(std::string(what) + ": " + std::strerror(-r));
}

class LogindSessionEvents final : public SessionEvents {
 public:
  ~LogindSessionEvents() override { stop(); }

  core::Status start(std::function<void(SessionNotice)> on_notice) override {
    stop();
    // Stored before the thread exists, because the callbacks read it without a lock.
    on_notice_ = std::move(on_notice);
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      return bus_error("no system bus", r);
    }
    // No slot is requested, so the match lives as long as the bus and goes away when stop() closes
    // it.
    r = sd_bus_match_signal(bus_, nullptr, kLogind, "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                            &LogindSessionEvents::on_sleep, this);
    if (r < 0) return fail(bus_error("watching sleep", r));
    r = sd_bus_match_signal(bus_, nullptr, kLogind, session_path().c_str(), "org.freedesktop.login1.Session",
                            "Unlock", &LogindSessionEvents::on_unlock, this);
    if (r < 0) return fail(bus_error("watching the session", r));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail(core::Error::from_os(errno).context("session wake-up descriptor"));
    quit_ = false;
    auto thread = core::NamedThread::start("session-events", [this] { run(); });
    if (!thread) return fail(std::move(thread).error());
    thread_ = std::move(thread).value();
    return {};
  }

  void stop() override {
    if (thread_.joinable()) {
      // Set before the write so that the woken loop sees it. The eventfd keeps its count, so a
      // write that lands just before poll() still ends that wait.
      quit_ = true;
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

 private:
  core::Status fail(core::Error error) {
    stop();
    return error;
  }

  // This process's session, else logind's own choice for the caller.
  std::string session_path() {
    sd_bus_message* reply = nullptr;
    std::string path = "/org/freedesktop/login1/session/auto";
    if (sd_bus_call_method(bus_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "GetSessionByPID", nullptr, &reply, "u",
                           static_cast<std::uint32_t>(getpid())) >= 0) {
      const char* p = nullptr;
      // p points into the reply, so the path is copied before the reply is released.
      if (sd_bus_message_read(reply, "o", &p) >= 0 && p) path = p;
    }
    sd_bus_message_unref(reply);
    return path;
  }

  // sd-bus calls these from its own frames: a failing handler is reported and stops there.
  static int on_sleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) >= 0 && !starting) {
      core::run_guarded([&] { static_cast<LogindSessionEvents*>(self)->on_notice_(SessionNotice::Resume); });
    }
    return 0;
  }

  static int on_unlock(sd_bus_message*, void* self, sd_bus_error*) {
    core::run_guarded([&] { static_cast<LogindSessionEvents*>(self)->on_notice_(SessionNotice::Unlock); });
    return 0;
  }

  void run() {
    while (!quit_) {
      // Drains the messages sd-bus has already buffered; poll() would not report those.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_fd_, POLLIN, 0}};
      if (fds[0].fd < 0) return;
      ::poll(fds, 2, -1);
    }
  }

  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::function<void(SessionNotice)> on_notice_;
  core::NamedThread thread_;
};

}  // namespace

std::unique_ptr<SessionEvents> make_logind_session_events() {
  return std::make_unique<LogindSessionEvents>();
}

}  // namespace murmelo::platform
