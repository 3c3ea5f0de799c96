// Captures what the process-wide logger writes, for tests that check log lines.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace murmelo::testing {

class LogCapture {
 public:
  // Installs the capturing logger on first use; every capture then sees the lines written after it began.
  LogCapture() {
    std::lock_guard lock(state().mutex);
    start_ = state().lines.size();
  }

  // Lines written since this capture began, without their time stamp and line break.
  std::vector<std::string> lines() const {
    core::log::flush();
    std::lock_guard lock(state().mutex);
    return {state().lines.begin() + static_cast<std::ptrdiff_t>(start_), state().lines.end()};
  }

  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct State {
    State() {
      folder = std::filesystem::temp_directory_path() / ("murmelo-test-logs-" + std::to_string(::getpid()));
      core::log::LoggerOptions options;
      options.folder = folder;
      options.filter = core::log::Filter::parse("trace").value();
      options.console_color = false;
      options.console = [this](std::string_view line) {
        std::lock_guard lock(mutex);
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto space = text.find(' ');
        lines.push_back(space == std::string::npos ? text : text.substr(space + 1));
      };
      auto logger = core::log::Logger::create(std::move(options));
      if (logger) core::log::install(std::move(logger).value());
      // The logger lives until the process ends; its folder goes with it. A child forked later (a death
      // test) inherits the handler but not the folder.
      std::atexit([] {
        if (::getpid() != state().owner) return;
        std::error_code ec;
        std::filesystem::remove_all(state().folder, ec);
      });
    }
    pid_t owner = ::getpid();
    std::filesystem::path folder;
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Never destroyed: the logger it feeds lives until the process ends, and the removal at exit reads its
  // folder.
  static State& state() {
    static State* const s = new State;
    return *s;
  }
  size_t start_ = 0;
};

}  // namespace murmelo::testing
