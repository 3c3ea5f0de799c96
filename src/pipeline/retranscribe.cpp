/*
 * Keeps a mutex-guarded set of ids so that one run at a time holds an id. A guard exists only
 * after its insert succeeded, and its destructor removes the id again.
 */
#include "pipeline/retranscribe.h"

namespace murmelo::pipeline {

RetranscribeInflight& RetranscribeInflight::global() {
  static RetranscribeInflight* set = new RetranscribeInflight();  // never destroyed: runs may outlive main
  return *set;
}

bool RetranscribeInflight::try_insert(int64_t id) {
  std::lock_guard lock(mutex_);
  // Test and insert happen under one lock, so only one of two racing callers gets true.
  return ids_.insert(id).second;
}

void RetranscribeInflight::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

bool RetranscribeInflight::contains(int64_t id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

std::optional<RetranscribeGuard> RetranscribeGuard::acquire(int64_t id, RetranscribeInflight& set) {
  if (!set.try_insert(id)) return std::nullopt;
  return RetranscribeGuard(&set, id);
}

}  // namespace murmelo::pipeline
