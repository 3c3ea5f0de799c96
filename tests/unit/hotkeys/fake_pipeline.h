// A pipeline and an application host for the hotkey tests: they record what the actions ask of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hotkeys/hotkey_host.h"

namespace murmelo::testing {

class FakePipeline final : public hotkeys::HotkeyPipeline {
 public:
  bool is_paused() const override { return paused; }
  bool is_recording() const override { return recording; }
  CaptureMode inflight_mode() const override { return mode; }
  core::Status begin_capture(CaptureMode m, bool with_context) override {
    record(std::string("begin ") + hotkeys::capture_mode_name(m) + (with_context ? " +context" : ""));
    if (!begin_error.empty()) return core::Error(begin_error);
    recording = true;
    mode = m;
    return {};
  }
  core::Status finish_capture() override {
    record("finish");
    recording = false;
    return {};
  }
  core::Status speak(const std::string& text) override {
    record("speak " + text);
    if (!speak_error.empty()) return core::Error(speak_error);
    return {};
  }
  void stop_speech() override { record("stop speech"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return log;
  }
  void record(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
    called.notify_all();
  }
  // Waits (real time, at most 10 s) for `n` calls in all.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(10), [&] { return log.size() >= n; });
  }

  std::atomic<bool> paused{false};
  std::atomic<bool> recording{false};
  std::atomic<CaptureMode> mode{CaptureMode::Dictation};
  std::string begin_error;
  std::string speak_error;
  std::mutex mutex;
  std::condition_variable called;
  std::vector<std::string> log;
};

class FakeHost final : public hotkeys::HotkeyHost {
 public:
  std::shared_ptr<hotkeys::HotkeyPipeline> pipeline() override {
    std::lock_guard lock(mutex);
    ++lookups;
    looked_up.notify_all();
    return current;
  }
  // Waits (real time, at most 10 s) until the forwarder has looked the pipeline up `n` times in all.
  bool wait_lookups(int n) {
    std::unique_lock lock(mutex);
    return looked_up.wait_for(lock, std::chrono::seconds(10), [&] { return lookups >= n; });
  }
  void request_overlay() override { ++overlays; }
  void set(std::shared_ptr<hotkeys::HotkeyPipeline> p) {
    std::lock_guard lock(mutex);
    current = std::move(p);
  }

  std::atomic<int> overlays{0};
  std::mutex mutex;
  std::condition_variable looked_up;
  int lookups = 0;
  std::shared_ptr<hotkeys::HotkeyPipeline> current;
};

}  // namespace murmelo::testing
