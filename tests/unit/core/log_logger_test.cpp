/*
 * Checks the logger end to end: what reaches the file and the console, the change of file at UTC
 * midnight, a full queue, many threads and failed set-up. Lines written to a logger go to the
 * console and, through a queue, to the day's file, so tests call drain() before they read a file.
 * Fixture tests control the clock and the console. Successful set-up of the process-wide logger is
 * tested in child processes, because what init_logging installs stays for the rest of the process.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "test_support.h"

namespace murmelo::core::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using murmelo::testing::TempDir;

// A file that is missing or cannot be read gives an empty string, so a wrong path shows up as a
// failed comparison and not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A logger on a temporary folder with a clock and a console the test controls.
class LoggerTest : public ::testing::Test {
 protected:
  // The callbacks hold this, so a logger made from these options must be gone before the fixture
  // is; the tests keep it in a local variable, which ends first.
  LoggerOptions options(std::size_t capacity = kDefaultQueueCapacity) {
    LoggerOptions o;
    o.folder = dir_.path() / "logs";
    o.queue_capacity = capacity;
    o.now = [this] { return system_clock::time_point{nanoseconds{now_ns_.load()}}; };
    o.console = [this](std::string_view line) {
      std::lock_guard lock(console_mutex_);
      console_ += line;
    };
    return o;
  }

  // Reports a failed creation and returns null. EXPECT alone lets the test run on, so each caller
  // needs its ASSERT_TRUE before using the pointer.
  std::unique_ptr<Logger> make(LoggerOptions o) {
    auto logger = Logger::create(std::move(o));
    EXPECT_TRUE(logger.ok()) << (logger.ok() ? "" : logger.error().to_string());
    return logger.ok() ? std::move(logger).value() : nullptr;
  }

  // Stores the raw tick count, which options() reads back as nanoseconds, so this relies on a
  // system_clock that ticks in nanoseconds.
  void set_time(system_clock::time_point t) { now_ns_ = t.time_since_epoch().count(); }
  fs::path log_file(const char* date) const {
    return dir_.path() / "logs" / (std::string("murmelo.log.") + date);
  }

  TempDir dir_;
  std::atomic<std::int64_t> now_ns_{
      (sys_days{2025y / 3 / 1} + 9h + 15min + 2s + 123456789ns).time_since_epoch().count()};
  std::mutex console_mutex_;
  std::string console_;
};

TEST_F(LoggerTest, FilteredRecordsGoToBothOutputsAndOnlyTheConsoleIsColoured) {
  auto logger = make(options());
  ASSERT_TRUE(logger);
  logger->write(Level::info, "murmelo_lib", "murmelo v0.4.1 starting", {{"pid", 4242u}});
  logger->write(Level::debug, "murmelo_lib::services::asr", "decoded", {{"text", "hi \"there\""}});
  // This debug line and the next have targets that the default filter lets through only from info
  // upwards, so neither output may show them.
  logger->write(Level::debug, "sherpa_onnx", "library chatter");
  logger->write(Level::debug, "mlo-timing", "timing detail");
  logger->drain();

  EXPECT_EQ(read_file(log_file("2025-03-01")),
            "2025-03-01T09:15:02.123456Z  INFO murmelo v0.4.1 starting pid=4242\n"
            "2025-03-01T09:15:02.123456Z DEBUG decoded text=\"hi \\\"there\\\"\"\n");
  EXPECT_EQ(
      console_,
      "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m murmelo v0.4.1 starting pid=4242\n"
      "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m decoded text=\"hi \\\"there\\\"\"\n");
}

TEST_F(LoggerTest, ConsoleWithoutColourMatchesTheFile) {
  auto o = options();
  o.console_color = false;
  o.filter = *Filter::parse("warn");
  auto logger = make(std::move(o));
  ASSERT_TRUE(logger);
  logger->write(Level::warn, "x", "w");
  logger->write(Level::info, "murmelo_lib", "not with warn");
  logger->drain();
  EXPECT_EQ(console_, "2025-03-01T09:15:02.123456Z  WARN w\n");
  EXPECT_EQ(read_file(log_file("2025-03-01")), console_);
}

TEST_F(LoggerTest, SecondLoggerOfTheSameDayAppends) {
  {
    auto first = make(options());
    ASSERT_TRUE(first);
    first->write(Level::info, "murmelo_lib", "first run");
  }  // destruction writes what is queued
  auto second = make(options());
  ASSERT_TRUE(second);
  second->write(Level::info, "murmelo_lib", "second run");
  second->drain();
  const auto lines = lines_of(read_file(log_file("2025-03-01")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" first run"));
  EXPECT_TRUE(lines[1].ends_with(" second run"));
}

TEST_F(LoggerTest, LinesAfterUtcMidnightGoToTheNewDaysFile) {
  set_time(sys_days{2025y / 3 / 1} + 23h + 59min + 59s + 999999us);
  auto logger = make(options());
  ASSERT_TRUE(logger);
  logger->write(Level::info, "murmelo_lib", "before midnight");
  logger->drain();
  // The clock moves only after drain(), so the first line is surely in the old file by then. The
  // two times are two microseconds apart, on either side of midnight.
  set_time(sys_days{2025y / 3 / 2} + 1us);
  logger->write(Level::info, "murmelo_lib", "after midnight");
  logger->drain();

  EXPECT_EQ(read_file(log_file("2025-03-01")), "2025-03-01T23:59:59.999999Z  INFO before midnight\n");
  EXPECT_EQ(read_file(log_file("2025-03-02")), "2025-03-02T00:00:00.000001Z  INFO after midnight\n");
}

TEST_F(LoggerTest, NewDaysFileThatCannotBeOpenedKeepsTheOldOneUntilTheNextDay) {
  auto logger = make(options());
  ASSERT_TRUE(logger);
  fs::create_directories(log_file("2025-03-02"));  // a folder where the next day's file belongs

  ::testing::internal::CaptureStderr();
  set_time(sys_days{2025y / 3 / 2} + 1h);
  logger->write(Level::info, "murmelo_lib", "day two");
  logger->write(Level::info, "murmelo_lib", "day two again");
  logger->drain();
  // Taken after drain(), when the writer has tried to change files, and before day three, so the
  // text holds the reports of the failed day alone.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  set_time(sys_days{2025y / 3 / 3} + 1h);
  logger->write(Level::info, "murmelo_lib", "day three");
  logger->drain();

  const auto old_day = lines_of(read_file(log_file("2025-03-01")));
  ASSERT_EQ(old_day.size(), 2u);
  EXPECT_TRUE(old_day[1].ends_with("day two again"));
  EXPECT_TRUE(read_file(log_file("2025-03-03")).ends_with(" INFO day three\n"));
  // One report for the failed change of file, not one per line.
  EXPECT_NE(stderr_text.find("murmelo.log.2025-03-02"), std::string::npos) << stderr_text;
  EXPECT_EQ(lines_of(stderr_text).size(), 1u) << stderr_text;
}

TEST_F(LoggerTest, FullQueueDropsNewLinesWithoutBlockingAndTheFileSaysHowMany) {
  auto logger = make(options(3));
  ASSERT_TRUE(logger);
  logger->hold_writer();
  // With the writer held nothing leaves the queue, so the result does not hang on timing: i=0, 1
  // and 2 fill the three places, 3 and 4 are dropped.
  for (int i = 0; i < 5; ++i) logger->write(Level::info, "murmelo_lib", "line", {{"i", i}});
  EXPECT_EQ(logger->dropped_lines(), 2u);
  logger->release_writer();
  logger->drain();

  auto lines = lines_of(read_file(log_file("2025-03-01")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with("line i=2"));
  EXPECT_EQ(lines[3],
            "2025-03-01T09:15:02.123456Z  WARN log: 2 lines were not written here: the log queue was full");
  // The console is not behind the queue: it got every line, and no note.
  EXPECT_EQ(lines_of(console_).size(), 5u);

  // Said once: later lines come without a note, until lines are dropped again.
  logger->write(Level::info, "murmelo_lib", "room again");
  logger->drain();
  logger->hold_writer();
  for (int i = 0; i < 4; ++i) logger->write(Level::info, "murmelo_lib", "again", {{"i", i}});
  logger->release_writer();
  logger->drain();
  // A running total that the note does not reset: 2 from before plus the 1 dropped now.
  EXPECT_EQ(logger->dropped_lines(), 3u);
  lines = lines_of(read_file(log_file("2025-03-01")));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[4].ends_with("room again"));
  EXPECT_TRUE(lines[7].ends_with("again i=2"));
  EXPECT_TRUE(lines[8].ends_with("WARN log: 1 line was not written here: the log queue was full"));
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeAndInEachThreadsOrder) {
  auto o = options();
  // An empty console: the fixture's own would take a shared lock for each line and gather 2000
  // lines that this test does not read.
  o.console = [](std::string_view) {};
  auto logger = make(std::move(o));
  ASSERT_TRUE(logger);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; logger can be a reference, as
    // join() comes before it goes out of scope.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i)
        logger->write(Level::info, "murmelo_lib", "tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  logger->drain();

  const auto lines = lines_of(read_file(log_file("2025-03-01")));
  // Asks for all 4 * 500 = 2000 lines, so the default queue must have room for whatever the writer
  // has not yet taken out.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  int next[kThreads] = {};
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "2025-03-01T09:15:02.123456Z  INFO tick t=%d i=%d", &t, &i), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave freely, but within one thread each number must be exactly the next,
    // which catches lost, doubled and swapped lines.
    EXPECT_EQ(i, next[t]++);
  }
}

TEST_F(LoggerTest, CreateFailsWhenTheFolderOrTheFileCannotBeMade) {
  std::ofstream(dir_.path() / "logs") << "a plain file";
  auto not_a_folder = Logger::create(options());
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_EQ(not_a_folder.error().message(), "initialising the rolling log file writer failed");
  EXPECT_TRUE(not_a_folder.error().to_string().find("mkdir " + (dir_.path() / "logs").string()) !=
              std::string::npos)
      << not_a_folder.error().to_string();

  // Clears the plain file first, since create_directories could not build a path through it. A
  // folder now stands under the day's file name, so the logs folder is fine and opening the file
  // fails.
  fs::remove(dir_.path() / "logs");
  fs::create_directories(log_file("2025-03-01"));
  auto not_a_file = Logger::create(options());
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error().to_string(), "initialising the rolling log file writer failed: create " +
                                                log_file("2025-03-01").string() +
                                                ": Is a directory (os error 21)");
}

TEST(InitLogging, FailsWhenLogsIsAPlainFile) {
  TempDir home;
  std::ofstream(home.path() / "logs") << "not a folder";
  const core::Status status = core::init_logging(home.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "initialising the rolling log file writer failed");
}

// Ends the child process of the test below with `code`, a note on standard error and its folder removed.
[[noreturn]] void finish_child(const fs::path& home, int code, const std::string& note) {
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  std::error_code ignored;
  // _Exit below runs no destructors, so the child's TempDir would stay on disk without this. The
  // error_code form keeps a failed removal from throwing and hiding the exit code.
  fs::remove_all(home, ignored);
  std::_Exit(code);
}

// Runs in the child process of the test below: exits 0 when every step holds.
[[noreturn]] void init_logging_in_child(const fs::path& home) {
  const auto finish = [&](int code, const std::string& note) { finish_child(home, code, note); };
  // Taken before set-up because UTC midnight may pass during the run; the file name may carry this
  // date or the one at the time of the check.
  const std::string date_before = core::utc_date(system_clock::now());
  info("murmelo_lib", "before init");  // dropped
  if (enabled(Level::error, "murmelo_lib")) finish(2, "enabled before init_logging");
  if (!core::init_logging(home).ok()) finish(3, "init_logging failed");
  info("murmelo_lib", "murmelo v0.4.1 starting", {{"pid", 4242u}});
  debug("murmelo_lib::services::asr", "own debug");
  debug("sherpa_onnx", "library debug");
  if (!core::init_logging(home).ok()) finish(4, "second init_logging failed");  // its logger is discarded
  info("murmelo_lib", "after the second init");
  flush();

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(home / "logs")) files.push_back(entry.path());
  if (files.size() != 1) finish(5, "expected one log file");
  const std::string name = files[0].filename().string();
  if (name != "murmelo.log." + date_before && name != "murmelo.log." + core::utc_date(system_clock::now())) {
    finish(6, "log file name " + name);
  }
  const auto lines = lines_of(read_file(files[0]));
  const char* const expected[] = {"Z  INFO murmelo v0.4.1 starting pid=4242", "Z DEBUG own debug",
                                  "Z  INFO after the second init"};
  if (lines.size() != std::size(expected)) finish(7, "log file:\n" + read_file(files[0]));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The real clock runs here, so the time cannot be compared: its 27 characters, as in
    // 2025-03-01T09:15:02.123456Z, must parse, and the rest is matched as an ending.
    if (!lines[i].ends_with(expected[i]) || !core::parse_rfc3339(lines[i].substr(0, 27))) finish(8, lines[i]);
  }
  finish_child(home, 0, "");
}

// The process-wide logger is installed once per process and other tests install theirs, so this runs in
// a fresh copy of the test program.
TEST(InitLogging, InstallsTheProcessWideLoggerOnce) {
  // The threadsafe style starts the program anew for the child instead of only forking, so a
  // logger installed by another test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  // If the valid parts were used, murmelo would stop at info and "own debug" would be missing from
  // the child's file.
  testing::ScopedEnv filter("MURMELO_LOG", "warn,murmelo=info,bad=level");  // invalid: the default applies
  testing::ScopedEnv no_color("NO_COLOR", "1");
  // An empty pattern accepts whatever the child prints; the exit code alone decides, and each
  // failing step has its own.
  EXPECT_EXIT(init_logging_in_child(home.path()), ::testing::ExitedWithCode(0), "");
}

// Standard output of a copy of this program that runs init_logging and logs one line, with its standard
// output on a terminal or on a pipe and NO_COLOR as given (nullptr: unset).
std::string console_of_child(const fs::path& home, bool terminal, const char* no_color) {
  int read_fd = -1;
  int write_fd = -1;
  if (terminal) {
    if (::openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  } else {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    read_fd = fds[0];
    write_fd = fds[1];
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(write_fd, STDOUT_FILENO);
    ::close(read_fd);
    if (no_color != nullptr) {
      ::setenv("NO_COLOR", no_color, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // Standard output and NO_COLOR are in place before this call, so the logger is set up with the
    // case's values.
    if (!core::init_logging(home).ok()) std::_Exit(3);
    info("murmelo_lib", "hello console");
    flush();
    // Leaves at once: a normal exit would run the exit handlers of the copied test program and
    // could write stdio text inherited from the parent a second time. The home folder also stays,
    // for the caller to look at the file.
    std::_Exit(0);
  }
  ::close(write_fd);
  std::string out;
  char buf[4096];
  // Reading ends when nobody holds the write side, so it depends on the parent having closed its
  // own copy above. waitpid comes after, since a child with a full pipe would wait for a reader
  // for ever.
  for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a terminal whose other side closed reads as an I/O error
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(read_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST(InitLogging, ColoursTheConsoleOnlyOnATerminalAndNeverTheFile) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool coloured;
  };
  const Case cases[] = {
      {true, nullptr, true},   {true, "", true},   {true, "1", false},
      {false, nullptr, false}, {false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "terminal=" << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "unset"));
    TempDir home;
    const std::string console = console_of_child(home.path(), c.terminal, c.no_color);
    EXPECT_NE(console.find("hello console"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b') != std::string::npos, c.coloured) << console;
    for (const auto& entry : fs::directory_iterator(home.path() / "logs")) {
      const std::string file = read_file(entry.path());
      EXPECT_NE(file.find("hello console"), std::string::npos);
      EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    }
  }
}

}  // namespace
}  // namespace murmelo::core::log
