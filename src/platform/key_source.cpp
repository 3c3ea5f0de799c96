/*
 * Keeps the record of held grabs behind one mutex, so a probe sees either the old set or the new
 * one.
 */
#include "platform/key_source.h"

#include <algorithm>
#include <utility>

#include "platform/keys.h"

namespace murmelo::platform {

void HeldKeyGrabs::set(std::vector<KeyGrab> grabs) {
  std::lock_guard lock(mutex_);
  grabs_ = std::move(grabs);
}

bool HeldKeyGrabs::covers(std::uint32_t vk, std::uint32_t modifiers) const {
  std::lock_guard lock(mutex_);
  return std::any_of(grabs_.begin(), grabs_.end(), [&](const KeyGrab& g) {
    // Modifier bits outside kAll are ignored on both sides.
    return g.vk == vk && (g.any_modifiers || (g.modifiers & modbit::kAll) == (modifiers & modbit::kAll));
  });
}

}  // namespace murmelo::platform
