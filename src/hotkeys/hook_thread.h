// The thread "HotkeyMessageLoop": it owns the key source, feeds every key event to the hook processor,
// keeps the grabs in step with the processor's rule (armed bindings, paused flag, Esc rules), and ticks the
// watchdog every 500 ms on the clock while it has something to watch (otherwise it waits for keys alone).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/thread.h"
#include "hotkeys/hook_processor.h"
#include "hotkeys/watchdog.h"
#include "platform/key_source.h"
#include "platform/session_events.h"

namespace murmelo::hotkeys {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{500};

class HookThread {
 public:
  // Starts the thread and waits until it has opened the key source; its failure is returned.
  static core::Result<std::unique_ptr<HookThread>> start(HookStateCell& cell,
                                                         std::unique_ptr<platform::KeySource> source,
                                                         std::unique_ptr<platform::SessionEvents> session,
                                                         core::Clock& clock);

  // Stops the thread: the session notices, the grabs and the key source are removed, in that order.
  ~HookThread();
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  // Something the grabs follow changed (the armed list, the engaged toggle, the paused flag): the grabs
  // follow on the hook thread.
  void recheck_grabs();
  // `recheck_grabs` for holders that may outlive the thread (the shared state's observer): after the
  // thread is stopped, calling it does nothing; a call in progress holds the stop until it returns.
  std::function<void()> grab_doorbell() const;
  // Resets the key state on the hook thread (a session change).
  void reset(std::string why);

 private:
  HookThread(HookStateCell& cell, std::unique_ptr<platform::KeySource> source,
             std::unique_ptr<platform::SessionEvents> session, core::Clock& clock);
  struct Doorbell {
    std::mutex mutex;
    HookThread* thread = nullptr;  // none once the thread is being stopped
  };

  void run();
  void update_grabs(std::vector<platform::KeyGrab> grabs, bool force);
  std::uint32_t now_ms() const;
  void wake();

  HookStateCell& cell_;
  std::unique_ptr<platform::KeySource> source_;
  std::unique_ptr<platform::SessionEvents> session_;
  core::Clock& clock_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool quit_ = false;
  std::vector<std::string> resets_;
  bool opened_ = false;
  std::optional<core::Error> open_error_;

  std::vector<platform::KeyGrab> grabs_;  // hook thread only
  std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  core::NamedThread thread_;
};

}  // namespace murmelo::hotkeys
