// The history entries being transcribed again right now: one run per entry at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace murmelo::pipeline {

class RetranscribeInflight {
 public:
  // The process-wide set.
  static RetranscribeInflight& global();

  // Adds `id`; false when a run for it is already in the set.
  bool try_insert(int64_t id);
  void remove(int64_t id);
  bool contains(int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<int64_t> ids_;
};

// Holds one id in the set and takes it out when released, however the run ends.
class RetranscribeGuard {
 public:
  // Nullopt when `id` is already being transcribed.
  static std::optional<RetranscribeGuard> acquire(int64_t id,
                                                  RetranscribeInflight& set = RetranscribeInflight::global());
  RetranscribeGuard(RetranscribeGuard&& other) noexcept : set_(other.set_), id_(other.id_) {
    other.set_ = nullptr;
  }
  RetranscribeGuard& operator=(RetranscribeGuard&&) = delete;
  RetranscribeGuard(const RetranscribeGuard&) = delete;
  RetranscribeGuard& operator=(const RetranscribeGuard&) = delete;
  ~RetranscribeGuard() {
    if (set_ != nullptr) set_->remove(id_);
  }

 private:
  RetranscribeGuard(RetranscribeInflight* set, int64_t id) : set_(set), id_(id) {}
  RetranscribeInflight* set_;
  int64_t id_;
};

}  // namespace murmelo::pipeline
