// The thread "HotkeyMessageLoop": it owns the key source, feeds every key event to the hook processor,
// keeps the grabs in step with the armed bindings and the engaged toggle, and ticks the watchdog every
// 500 ms on the clock.
#pragma once

#include <condition_variable>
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

namespace murmelo {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{500};

// The grabs the armed bindings need: a key with exactly its modifiers, a modifier or lock key alone with
// any, and Esc with any while `escape` is set. Modifier-only chords take none: they are never kept.
std::vector<KeyGrab> grabs_for(const HookBindingList& bindings, bool escape);

class HookThread {
 public:
  // Starts the thread and waits until it has opened the key source; its failure is returned.
  static Result<std::unique_ptr<HookThread>> start(HookStateCell& cell, std::unique_ptr<KeySource> source,
                                                   std::unique_ptr<SessionEvents> session, Clock& clock);

  // Stops the thread: the session notices, the grabs and the key source are removed, in that order.
  ~HookThread();
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  // The armed list changed: the grabs follow on the hook thread.
  void bindings_changed();
  // Resets the key state on the hook thread (a session change).
  void reset(std::string why);

 private:
  HookThread(HookStateCell& cell, std::unique_ptr<KeySource> source, std::unique_ptr<SessionEvents> session,
             Clock& clock);
  void run();
  void update_grabs(bool escape, bool force);
  std::uint32_t now_ms() const;
  void wake();

  HookStateCell& cell_;
  std::unique_ptr<KeySource> source_;
  std::unique_ptr<SessionEvents> session_;
  Clock& clock_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool quit_ = false;
  bool grabs_dirty_ = true;
  std::vector<std::string> resets_;
  bool opened_ = false;
  std::optional<Error> open_error_;

  std::vector<KeyGrab> grabs_;  // hook thread only
  NamedThread thread_;
};

}  // namespace murmelo
