/*
 * Sets the flag under the sleepers' mutex, then wakes them after unlocking.
 */
#include "core/cancel.h"

namespace murmelo::core {

void CancelFlag::cancel() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->wake.notify_all();
}

}  // namespace murmelo::core
