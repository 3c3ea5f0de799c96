#include "commands/settings_writer.h"

namespace murmelo::commands {

std::mutex& settings_writer_mutex() {
  static auto* mutex = new std::mutex;  // lives as long as the process
  return *mutex;
}

}  // namespace murmelo::commands
