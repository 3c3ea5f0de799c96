// Leveled log records with a target and named fields, written to standard output and a daily file.
//
// Every record that passes the filter becomes one line, the same for both outputs:
//   2025-03-01T09:15:02.123456Z  INFO murmelo v0.4.1 starting pid=4242
// The console line may carry colour escapes; the file line never does. The file is written by one
// writer thread fed through a bounded queue that drops lines when full, so no caller waits for the disk; the
// file then gets one line saying how many were dropped, once the queue has room again.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/log_filter.h"
#include "core/thread.h"

namespace murmelo::core {

namespace log {

inline constexpr char kFilterEnvVar[] = "MURMELO_LOG";
inline constexpr char kNoColorEnvVar[] = "NO_COLOR";
inline constexpr std::size_t kDefaultQueueCapacity = 128'000;

// Integers written as numbers; characters are left out on purpose, they would print as numbers.
template <class T>
concept FieldInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// A named value after the message. Text is written quoted with escapes; numbers and flags plainly; floats
// in their shortest round-trip form with ".0" on whole numbers. Holds views: it lives only for the call.
class Field {
 public:
  Field(std::string_view name, std::string_view text) : name_(name), value_(text) {}
  Field(std::string_view name, const char* text)
      : name_(name), value_(text != nullptr ? std::string_view(text) : std::string_view()) {}
  Field(std::string_view name, const std::string& text) : name_(name), value_(std::string_view(text)) {}
  Field(std::string_view name, bool value) : name_(name), value_(value) {}
  Field(std::string_view name, float value) : name_(name), value_(value) {}
  Field(std::string_view name, double value) : name_(name), value_(value) {}
  template <FieldInteger T>
  Field(std::string_view name, T value) : name_(name) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }

  // A value written as it is, without quotes: for values whose text form is a name or a debug form
  // (Dictate, Pressed(Dictate)) rather than a string.
  static Field plain(std::string_view name, std::string_view text) {
    Field f(name, text);
    f.quoted_ = false;
    return f;
  }

  std::string_view name() const { return name_; }
  // Appends the value's text to `out`.
  void append_value(std::string& out) const;

 private:
  std::string_view name_;
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, float, double> value_;
  bool quoted_ = true;
};

// One line without its colour: "{time} {level:>5} {message}[ name=value]...\n". With `color`, the time is
// dimmed and the level coloured with ANSI escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Colour stays on unless NO_COLOR holds a non-empty, valid UTF-8 value (`value` is nullptr when unset).
bool color_from_env_value(const char* value);

// The console is coloured only when it is a terminal: escapes would litter a pipe or a file the output is
// sent to. NO_COLOR turns it off for a terminal too.
bool console_color(const char* no_color_value, bool console_is_terminal);

using TimeSource = std::function<std::chrono::system_clock::time_point()>;
using ConsoleSink = std::function<void(std::string_view line)>;

struct LoggerOptions {
  std::filesystem::path folder;  // created with its parents when missing
  Filter filter = Filter::default_filter();
  std::size_t queue_capacity = kDefaultQueueCapacity;
  TimeSource now;       // empty: the system clock
  ConsoleSink console;  // empty: standard output
  bool console_color = true;
};

// The filter and both outputs. The process-wide logger is one of these; tests build their own.
class Logger {
 public:
  // Opens today's file (UTC) "murmelo.log.YYYY-MM-DD" in the folder for appending and starts the writer
  // thread. Errors say which of the two failed, with the cause.
  static Result<std::unique_ptr<Logger>> create(LoggerOptions options);

  // Writes every line still queued, then stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  // Formats on the calling thread, writes the console line, and queues the file line (or drops it when
  // the queue is full). Never waits for the disk.
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {});

  // Lines dropped because the queue was full.
  std::uint64_t dropped_lines() const;

  // Waits until every queued line has been handed to the file (not while the writer is held). For tests.
  void drain();

  // Test hook: while held, the writer takes nothing from the queue, so it fills deterministically.
  void hold_writer();
  void release_writer();

 private:
  class DailyFile;

  Logger(LoggerOptions options, std::unique_ptr<DailyFile> file);
  void writer_loop();

  Filter filter_;
  TimeSource now_;
  ConsoleSink console_;
  bool console_color_ = true;
  std::size_t capacity_ = kDefaultQueueCapacity;
  std::unique_ptr<DailyFile> file_;  // touched only by the writer thread once it runs

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable drained_;
  std::vector<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_reported_ = 0;  // the part of dropped_ the file has been told of
  bool writing_ = false;
  bool held_ = false;
  bool stopping_ = false;
  NamedThread writer_;
};

// The process-wide logger. Calls before it is installed are dropped.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::trace, target, message, fields);
}

// Installs `logger` as the process-wide logger for the rest of the process. Returns false, discarding
// it, when one is already installed.
bool install(std::unique_ptr<Logger> logger);

// Waits until every line queued so far for the process-wide logger's file is written: before the process
// ends on purpose, and by tests that read the lines.
void flush();

}  // namespace log

// Sets up the process-wide logger: data_home/"logs" created with its parents, today's file opened, the
// writer thread started, the filter read from MURMELO_LOG and colour from NO_COLOR. Fails when the log
// file or the writer thread cannot be set up; the caller reports it and ends the process.
Status init_logging(const std::filesystem::path& data_home);

}  // namespace murmelo::core
