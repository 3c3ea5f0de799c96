/*
 * Holds what synthesisers share whatever the display system: a plain key query and the two error
 * texts.
 */
#include "platform/input_synth.h"

#include <string>

namespace murmelo::platform {

// Asks is_key_down once per key, so order and duplicates of vks carry over.
std::vector<std::uint32_t> InputSynth::keys_down(const std::vector<std::uint32_t>& vks) {
  std::vector<std::uint32_t> down;
  for (auto vk : vks) {
    if (is_key_down(vk)) down.push_back(vk);
  }
  return down;
}

core::Error input_refused(std::string_view detail) {
  return core::Error("you tried to simulate invalid input: (" + std::string(detail) + ")");
}

core::Error input_failed(std::string_view detail) {
  return core::Error("simulating input failed: (" + std::string(detail) + ")");
}

}  // namespace murmelo::platform
