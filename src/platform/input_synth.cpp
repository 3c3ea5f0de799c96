#include "platform/input_synth.h"

#include <string>

namespace murmelo {

Error input_refused(std::string_view detail) {
  return Error("you tried to simulate invalid input: (" + std::string(detail) + ")");
}

Error input_failed(std::string_view detail) {
  return Error("simulating input failed: (" + std::string(detail) + ")");
}

}  // namespace murmelo
