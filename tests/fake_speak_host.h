// A pipeline stand-in for read-aloud tests: records every status and speaking-flag change in order, and
// lets the test set the recording flag and the settings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tts/speak.h"

namespace murmelo::testing {

class FakeSpeakHost final : public tts::SpeakHost {
 public:
  void send_status(tts::SpeakStatus status, std::optional<std::string> message) override {
    record(std::string(tts::speak_status_name(status)) + (message ? ": " + *message : ""));
  }
  bool capture_recording() const override { return recording.load(); }
  void set_speaking(bool speaking) override {
    speaking_flag.store(speaking);
    record(speaking ? "flag on" : "flag off");
  }
  settings::AppSettings settings() const override {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  void set_settings(settings::AppSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }

  // Every status ("speaking", "idle", "error: …") and flag change ("flag on", "flag off"), in order.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Waits (real time) until at least `n` events have been recorded.
  bool wait_for_events(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

  std::atomic<bool> recording{false};
  std::atomic<bool> speaking_flag{false};

 private:
  void record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  settings::AppSettings settings_ = settings::AppSettings::defaults();
  std::vector<std::string> events_;
};

}  // namespace murmelo::testing
