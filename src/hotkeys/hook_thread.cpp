/*
 * Runs the keyboard hook on one thread: each round applies queued resets, updates the grabs, waits
 * for keys and ticks the watchdog when due. `start` returns only after the thread has reported the
 * source opened or failed. Other threads do not touch the processor or the watchdog; they leave a
 * request under `mutex_` and call `wake`, and the loop picks it up on its next round.
 */
#include "hotkeys/hook_thread.h"

#include "core/log.h"

namespace murmelo::hotkeys {

HookThread::HookThread(HookStateCell& cell, std::unique_ptr<platform::KeySource> source,
                       std::unique_ptr<platform::SessionEvents> session, core::Clock& clock)
    : cell_(cell), source_(std::move(source)), session_(std::move(session)), clock_(clock) {
  doorbell_->thread = this;
}

core::Result<std::unique_ptr<HookThread>> HookThread::start(HookStateCell& cell,
                                                            std::unique_ptr<platform::KeySource> source,
                                                            std::unique_ptr<platform::SessionEvents> session,
                                                            core::Clock& clock) {
  std::unique_ptr<HookThread> hook(new HookThread(cell, std::move(source), std::move(session), clock));
  // The thread keeps a plain pointer: the object stays at this address when the `unique_ptr` is
  // moved, and the destructor joins the thread before the members go.
  HookThread* raw = hook.get();
  auto thread = core::NamedThread::start("HotkeyMessageLoop", [raw] { raw->run(); });
  if (!thread) return std::move(thread).error();
  hook->thread_ = std::move(thread).value();
  std::optional<core::Error> failure;
  {
    std::unique_lock lock(hook->mutex_);
    hook->changed_.wait(lock, [&] { return hook->opened_ || hook->open_error_.has_value(); });
    failure = hook->open_error_;
  }
  if (failure) return std::move(*failure);
  return hook;
}

HookThread::~HookThread() {
  {
    // The doorbell is cut off first; taking its mutex waits out a ring in progress, and later
    // rings find no thread. Only then is the loop told to quit and joined.
    std::lock_guard lock(doorbell_->mutex);
    doorbell_->thread = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake();
  thread_.join();
}

void HookThread::recheck_grabs() { wake(); }

std::function<void()> HookThread::grab_doorbell() const {
  // Captures the shared doorbell, not `this`, so the function stays callable after the thread
  // object is gone.
  return [bell = doorbell_] {
    std::lock_guard lock(bell->mutex);
    if (bell->thread) bell->thread->recheck_grabs();
  };
}

void HookThread::reset(std::string why) {
  {
    std::lock_guard lock(mutex_);
    resets_.push_back(std::move(why));
  }
  wake();
}

void HookThread::wake() {
  // The loop waits on `changed_` while the source is closed and inside the source while it is
  // open. The caller does not know which, so both are woken.
  changed_.notify_all();
  source_->wake();
}

std::uint32_t HookThread::now_ms() const {
  const auto since = clock_.now().time_since_epoch();
  // The cut to 32 bits wraps about every 49.7 days. Unsigned differences stay right across it:
  // from 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ms.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void HookThread::run() {
  if (auto opened = source_->open(); !opened) {
    core::log::error(kHotkeyTarget, "hotkey message loop exited with error: " + opened.error().to_string());
    {
      std::lock_guard lock(mutex_);
      open_error_ = std::move(opened).error().context("keyboard hook install failed");
    }
    changed_.notify_all();
    return;
  }
  core::log::info(kHotkeyTarget, "global keyboard hook installed");

  HookClocks clocks;
  clocks.last_hook_event_ms = now_ms();
  HookProcessor processor(cell_, clocks);
  bool regrab = false;
  HookWatchdog watchdog(cell_, clocks, *source_, [&]() -> core::Status {
    source_->close();
    auto status = source_->open();
    // A reopened source has to be given its grabs again even when the list equals `grabs_`. If the
    // reopening failed, the mark stays until a round finds the source open.
    regrab = true;
    return status;
  });

  if (session_) {
    auto started = session_->start([this](platform::SessionNotice notice) {
      reset(notice == platform::SessionNotice::Resume ? "resume from sleep" : "session change");
    });
    if (!started) {
      core::log::warn(kHotkeyTarget,
                      "session-change notifications unavailable: " + started.error().to_string());
      // Missing session notices do not stop the hook; dropping the object also skips `stop` at the
      // end.
      session_.reset();
    }
  }
  {
    std::lock_guard lock(mutex_);
    opened_ = true;
  }
  changed_.notify_all();

  auto next_tick = clock_.now() + kWatchdogPeriod;
  for (;;) {
    std::vector<std::string> resets;
    {
      std::lock_guard lock(mutex_);
      if (quit_) break;
      // Taken out in one swap so the resets run without `mutex_`, and `reset` can queue more
      // meanwhile.
      resets.swap(resets_);
    }
    for (const auto& why : resets) {
      watchdog.reset_key_state(why);
      processor.forget_keys();
    }
    // After every batch of keys and every wake-up: the verdicts just given may have changed what must be
    // kept (an engaged toggle, a held Esc), and so may the armed list or the paused flag.
    if (source_->is_open()) update_grabs(processor.grabs(), std::exchange(regrab, false));

    // With nothing held and the source installed a tick has nothing to do: sleep until a key or a notice
    // comes, and count the next tick from the moment there is something to watch again.
    if (!watchdog.needs_ticks()) {
      next_tick = core::Clock::Instant::max();
    } else if (next_tick == core::Clock::Instant::max()) {
      // Say a tick was due at 1000 ms when all keys were up, and a key goes down at 5000: the next
      // tick falls at 5500. Keeping the old time would fire one at once.
      next_tick = clock_.now() + kWatchdogPeriod;
    }
    if (source_->is_open()) {
      auto events = source_->wait(next_tick, clock_);
      if (!events) {
        core::log::warn(kHotkeyTarget, "keyboard hook lost: " + events.error().to_string());
        // The remembered grabs belonged to the lost source, so the next comparison starts from
        // none.
        grabs_.clear();
        watchdog.hook_lost(now_ms());
      } else {
        for (auto event : *events) {
          // Stamped with this thread's clock, so event times and the watchdog's times can be
          // compared.
          event.time_ms = now_ms();
          processor.process(event);
        }
      }
    } else {
      std::unique_lock lock(mutex_);
      // A bare `recheck_grabs` does not end this wait, as a closed source has no grabs to update.
      clock_.wait_until(lock, changed_, next_tick, [&] { return quit_ || !resets_.empty(); });
    }

    if (clock_.now() >= next_tick) {
      watchdog.tick(now_ms());
      // Counted from now, so missed ticks are not made up: one due at 1000 and reached at 1730
      // runs once, and the next is due at 2230.
      next_tick = clock_.now() + kWatchdogPeriod;
    }
  }

  if (session_) session_->stop();
  source_->close();
  core::log::info(kHotkeyTarget, "global keyboard hook removed");
}

void HookThread::update_grabs(std::vector<platform::KeyGrab> grabs, bool force) {
  if (!force && grabs == grabs_) return;
  if (auto status = source_->set_grabs(grabs); !status) {
    core::log::warn(kHotkeyTarget, "hotkey keys not kept from other windows: " + status.error().to_string());
  }
  // Remembered even after a failure, so the same list is not tried, and warned about, on every
  // round; a different list or a reopened source tries again.
  grabs_ = std::move(grabs);
}

}  // namespace murmelo::hotkeys
