/*
 * Formats each record on the calling thread, sends it to the console there, and queues the
 * uncoloured line for a single writer thread that appends it to a file per UTC day. The writer
 * takes the whole queue at once and does its disk work with the mutex released; that mutex guards
 * the queue, the drop counters and the state flags. The free functions reach the logger through
 * one atomic pointer, which install() sets once and nothing clears. Trouble in the outputs
 * themselves goes to standard error, outside this path.
 */
#include "core/log.h"

#include "core/float_text.h"
#include "core/fs.h"
#include "core/text_escape.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/thread.h"
#include "core/time.h"
#include "core/utf8.h"

namespace murmelo::core {

namespace log {

namespace {

constexpr std::string_view kFilePrefix = "murmelo.log.";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five characters so that messages line up. The final return covers a value
// outside the enum.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
  }
  return "";
}

// Quoted, with the escapes of a debug-printed string.
void append_quoted(std::string& out, std::string_view text) { out += debug_quoted(text); }

// Shortest text that reads back as the same value; plain decimals from 1e-4 up to 1e16, else "1.5e-7".
template <class F>
void append_float(std::string& out, F value) {
  out += shortest_text(value, FloatLayout{-4, 15, false});
}

// Time and level are each closed with their own reset, so the colour does not run on into the
// message. The cast to nanoseconds is there because the clock's own tick length depends on the
// platform.
void append_prefix(std::string& out, std::chrono::system_clock::time_point time, Level level, bool color) {
  const std::string stamp = rfc3339_micros_z(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
  if (color) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} ", kDim, stamp, kReset, level_color(level),
                   level_text(level), kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} ", stamp, level_text(level));
  }
}

// Message and field names are copied unchanged; append_value decides on quoting. "opened" with a
// field n of 3 gives "opened n=3" and a newline.
void append_body(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    out += field.name();
    out += '=';
    field.append_value(out);
  }
  out += '\n';
}

// Goes straight to stderr, since the failures told here are those of the logger's own outputs and
// a log record would run into them again.
void report(std::string_view what) {
  const std::string line = fmt::format("murmelo: {}\n", what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_stdout(std::string_view line) {
  // Holds the stream across write, flush and clearerr, so lines from several threads do not mix
  // and the error state seen belongs to this line. The lock is recursive, so the stdio calls
  // inside can take it again.
  flockfile(stdout);
  // Cleared so that a failure which sets no errno is not reported with an older, unrelated code.
  errno = 0;
  const bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  // Copied before clearerr and funlockfile, which could change errno.
  const int err = errno;
  if (!ok) clearerr(stdout);
  funlockfile(stdout);
  // No standard output at all (started from a desktop icon) is normal, not worth a report.
  if (!ok && err != EBADF)
    report(fmt::format("log line to standard output lost: {}", Error::from_os(err).message()));
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// The file's line saying that lines were lost while the queue was full.
std::string dropped_lines_note(std::chrono::system_clock::time_point now, std::uint64_t count) {
  std::string line;
  // Built directly, not through Logger::write, so the note is not subject to the filter, the
  // console or the queue limit.
  append_prefix(line, now, Level::warn, false);
  append_body(line,
              fmt::format("log: {} {} not written here: the log queue was full", count,
                          count == 1 ? "line was" : "lines were"),
              {});
  return line;
}

std::int64_t utc_day(std::chrono::system_clock::time_point t) {
  // floor rounds down on both sides of 1970: 86399 s is day 0, 86400 s is day 1, and -1 s is day
  // -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Null until install() succeeds. The acquire loads pair with the exchange there, so a thread that
// sees the pointer also sees the finished Logger behind it.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

// Tries each alternative of the variant in turn. quoted_ matters for text alone; numbers and flags
// are never quoted.
void Field::append_value(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    if (quoted_) {
      append_quoted(out, *text);
    } else {
      out += *text;
    }
  } else if (const auto* i = std::get_if<std::int64_t>(&value_)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value_)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else if (const auto* b = std::get_if<bool>(&value_)) {
    out += *b ? "true" : "false";
  } else if (const auto* f = std::get_if<float>(&value_)) {
    append_float(out, *f);
  } else if (const auto* d = std::get_if<double>(&value_)) {
    append_float(out, *d);
  }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string out;
  append_prefix(out, time, level, color);
  append_body(out, message, fields);
  return out;
}

bool color_from_env_value(const char* value) {
  // The null test must come first, as the later ones read through the pointer. "1" turns colour
  // off; an empty value leaves it on.
  return value == nullptr || *value == '\0' || !utf8::is_valid(value);
}

bool console_color(const char* no_color_value, bool console_is_terminal) {
  return console_is_terminal && color_from_env_value(no_color_value);
}

// The file of the current UTC day in one folder, switched when the day changes. Used by the writer only.
class Logger::DailyFile {
 public:
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path folder,
                                                 std::chrono::system_clock::time_point now) {
    std::error_code ec;
    // A folder that already exists is not an error for this call.
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::from_os(ec.value()).context(fmt::format("mkdir {}", folder.string()));
    auto file = std::unique_ptr<DailyFile>(new DailyFile(std::move(folder)));
    file->day_ = utc_day(now);
    file->path_ = file->path_for(now);
    MURMELO_TRY_ASSIGN(file->fd_, open_append(file->path_));
    return file;
  }

  // True when `now` is on another day than the one last tried.
  bool is_new_day(std::chrono::system_clock::time_point now) const { return utc_day(now) != day_; }

  // Moves to the file of `now`'s day. A failure keeps the old file until the day changes again.
  void roll(std::chrono::system_clock::time_point now) {
    // Set before the open is tried. Otherwise a failed open would leave is_new_day() true, and
    // every following line would try and report again.
    day_ = utc_day(now);
    std::filesystem::path path = path_for(now);
    auto fd = open_append(path);
    if (!fd) {
      report(fmt::format("could not open the log file of the new day, still writing to {}: {}",
                         path_.string(), fd.error().to_string()));
      return;
    }
    // Replaced together with path_, and after the open has succeeded, so path_ keeps naming the
    // file that append() writes to and reports about.
    fd_ = std::move(fd).value();
    path_ = std::move(path);
  }

  // A failed write is reported and its bytes are given up; the caller clears its buffer either
  // way. The bytes can be empty, when the first line of a batch already falls on a new day.
  void append(std::string_view bytes) {
    if (Status written = write_all(fd_.get(), bytes, "the file system took none of the bytes"); !written) {
      report(fmt::format("log lines lost: write {}: {}", path_.string(), written.error().message()));
    }
  }

 private:
  explicit DailyFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path path_for(std::chrono::system_clock::time_point now) const {
    // The date is the UTC one, matching utc_day(), so the name changes exactly when is_new_day()
    // turns true.
    return folder_ / fmt::format("{}{}", kFilePrefix,
                                 utc_date(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)));
  }

  static Result<UniqueFd> open_append(const std::filesystem::path& path) {
    // Log lines quote dictated text and paths: the owner's to read only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // O_APPEND lets a restart on the same day add to the existing file, and O_CLOEXEC keeps the
    // descriptor out of programs this process executes. The mode applies when the file is created;
    // an existing file keeps its own.
    if (fd < 0) return Error::from_os(errno).context(fmt::format("create {}", path.string()));
    return UniqueFd(fd);
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  UniqueFd fd_;
  // Day of the last attempt, which after a failed roll() is later than the day in path_.
  std::int64_t day_ = 0;
};

Result<std::unique_ptr<Logger>> Logger::create(LoggerOptions options) {
  if (!options.now) options.now = system_now;
  if (!options.console) options.console = write_stdout;
  // Opened before the thread exists, so a folder or file problem reaches the caller as an error
  // and the writer starts with a usable file.
  auto file = DailyFile::open(options.folder, options.now());
  if (!file) return std::move(file).error().context("initialising the rolling log file writer failed");
  auto logger = std::unique_ptr<Logger>(new Logger(std::move(options), std::move(file).value()));
  // The thread keeps a raw pointer. That works because the Logger stays at its heap address while
  // the unique_ptr is moved around, and because the destructor joins the thread.
  auto writer = NamedThread::start("log-writer", [raw = logger.get()] { raw->writer_loop(); });
  if (!writer) return std::move(writer).error().context("the log writer thread failed to start");
  logger->writer_ = std::move(writer).value();
  return logger;
}

Logger::Logger(LoggerOptions options, std::unique_ptr<DailyFile> file)
    : filter_(std::move(options.filter)),
      now_(std::move(options.now)),
      console_(std::move(options.console)),
      console_color_(options.console_color),
      capacity_(options.queue_capacity),
      file_(std::move(file)) {}

Logger::~Logger() {
  {
    // Setting the flag under the mutex keeps the writer from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_all();
  // Must finish before the members go away, since the writer uses the queue, the file and the
  // clock until it returns.
  writer_.join();
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  // Tested first, so a filtered record costs neither a clock read nor any formatting.
  if (!filter_.enabled(level, target)) return;
  // Read once, so the console line and the file line carry the same time.
  const auto now = now_();
  std::string body;
  append_body(body, message, fields);

  std::string line;
  // The prefix takes 34 characters for a four-digit year: 27 of time, 5 of level and 2 spaces. 40
  // leaves a little room.
  line.reserve(40 + body.size());
  append_prefix(line, now, level, false);
  line += body;
  if (console_color_) {
    std::string colored;
    append_prefix(colored, now, level, true);
    colored += body;
    // Called without the mutex, so a slow console does not block the writer. With several calling
    // threads, the order on the console can therefore differ from the order in the file.
    console_(colored);
  } else {
    console_(line);
  }

  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    // The newest line is the one dropped. Lines the writer has already taken do not count, so more
    // than capacity_ lines can be in memory at once.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    // Must be read before the push. A held writer can also sleep on a queue with lines in it, but
    // release_writer() sends its own wake-up.
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
  }
  // The writer only sleeps on an empty queue.
  if (was_empty) wake_writer_.notify_one();
}

std::uint64_t Logger::dropped_lines() const {
  std::lock_guard lock(mutex_);
  // A running total: writing the note to the file advances dropped_reported_ and leaves this count
  // alone.
  return dropped_;
}

void Logger::drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the writer empties it before it writes; writing_ covers
  // the batch in its hands. Lines whose write failed count as done.
  drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void Logger::hold_writer() {
  std::lock_guard lock(mutex_);
  // Takes effect at the writer's next wait; a batch already taken is still written.
  held_ = true;
}

void Logger::release_writer() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Needed because write() sends no wake-up for lines added to a queue that was not empty.
  wake_writer_.notify_all();
}

void Logger::writer_loop() {
  std::vector<std::string> batch;
  std::string pending;
  std::unique_lock lock(mutex_);
  for (;;) {
    // stopping_ outranks held_, so destroying a held logger still writes its lines.
    wake_writer_.wait(lock, [this] { return stopping_ || (!held_ && !queue_.empty()); });
    if (queue_.empty()) break;  // stopping, and everything is written
    // A constant-time exchange keeps the lock short and hands the old buffer back to queue_ for
    // reuse. batch has to be empty here, or lines already written would be queued again.
    batch.swap(queue_);
    // Every line of the batch was queued before the lines dropped so far: the note follows the batch.
    const std::uint64_t dropped_now = dropped_ - dropped_reported_;
    // With dropped_ at 5 and 2 already told, the note says 3, and the next one counts from 5.
    dropped_reported_ = dropped_;
    // Set under the same lock as the swap, so drain() cannot see an empty queue while the batch is
    // still unwritten.
    writing_ = true;
    lock.unlock();
    if (dropped_now > 0) batch.push_back(dropped_lines_note(now_(), dropped_now));

    // One write per day's worth of the batch; the day is checked before every line.
    for (std::string& line : batch) {
      // The day is that of writing, not of the line's own stamp: a line stamped just before
      // midnight and written just after goes into the new day's file.
      const auto now = now_();
      if (file_->is_new_day(now)) {
        // Lines gathered so far belong to the old day, so they are written before roll() switches
        // the file.
        file_->append(pending);
        pending.clear();
        file_->roll(now);
      }
      pending += line;
    }
    file_->append(pending);
    pending.clear();
    batch.clear();

    lock.lock();
    writing_ = false;
    // If more lines came in meanwhile, waiters stay asleep and a later pass wakes them.
    if (queue_.empty()) drained_.notify_all();
  }
}

// Lets a caller skip preparing costly fields. Without a logger the answer is false, matching
// write(), which then does nothing.
bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire))
    logger->write(level, target, message, fields);
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // When two threads race, one exchange wins. The loser's unique_ptr still owns its logger, and
  // destroying it stops and joins that writer thread.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
  // Lives until the process ends; lines still queued then are not written.
  static_cast<void>(logger.release());
  return true;
}

void flush() {
  // Returns at once when no logger is installed.
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->drain();
}

}  // namespace log

Status init_logging(const std::filesystem::path& data_home) {
  const std::filesystem::path folder = data_home / "logs";
  // The first thing to create the data home: it is its owner's alone. Failures are passed over here, the
  // file writer tries again and reports.
  (void)create_private_dir(data_home);
  (void)create_dir_all(folder);

  log::LoggerOptions options;
  options.folder = folder;
  options.filter = log::Filter::from_env_value(std::getenv(log::kFilterEnvVar));
  // Tests standard output because that is where the default console sink writes.
  options.console_color = log::console_color(std::getenv(log::kNoColorEnvVar), ::isatty(STDOUT_FILENO) == 1);
  auto logger = log::Logger::create(std::move(options));
  if (!logger) return std::move(logger).error();
  // The result is ignored: if a logger is already installed, that one stays in use and the call
  // still succeeds.
  log::install(std::move(logger).value());
  return {};
}

}  // namespace murmelo::core
