// An AppHandle that records what start-up and the watchdog ask of the shell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "recording_event_sink.h"

namespace murmelo::testing {

// Records window and exit requests as short texts in call order and keeps a flag for whether the
// overlay exists. The list is behind a mutex and the flag is atomic, because tests read them while
// start-up or the watchdog runs on another thread.
class FakeAppHandle final : public app::AppHandle {
 public:
  void show_main() override { record("show_main"); }
  void exit_app(int code) override { record("exit " + std::to_string(code)); }
  std::shared_ptr<core::EventSink> event_sink() override { return sink; }
  void ensure_overlay_window() override {
    record("ensure");
    overlay_exists = true;
  }
  bool overlay_window_exists() override { return overlay_exists; }
  void destroy_overlay_window() override {
    record("destroy");
    overlay_exists = false;
  }
  core::Status create_overlay_window() override {
    record("create");
    // The attempt is already recorded when it fails, and overlay_exists keeps its value: false
    // after a destroy.
    if (!create_error.empty()) return core::Error(create_error);
    overlay_exists = true;
    return {};
  }

  std::vector<std::string> calls() {
    // Returns a copy, so the caller can go through it without the lock.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::atomic<bool> overlay_exists{false};
  std::string create_error;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace murmelo::testing
