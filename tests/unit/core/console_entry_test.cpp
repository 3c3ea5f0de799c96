/*
 * Checks how a tool's outcome reaches the user: the text of the error report, then the exit code
 * and streams of the entry that runs an operation. Report cases go from a list of messages through
 * chain_of to render_error_report. Entry cases run in this process with both streams captured,
 * except those that end the process, which run in a death-test child.
 */
#include "core/console_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmelo {
namespace {

// Takes messages outermost first and must get at least one, since back() on an empty vector is
// undefined. The innermost becomes the error and the rest are wrapped round it from the inside
// out: {"A", "B", "C"} starts as C, then gains B, then A.
core::Error chain_of(std::vector<std::string> messages) {
  core::Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorReport, LayoutByNumberOfCauses) {
  std::vector<std::string> eleven = {"top"};
  std::string eleven_report = "Error: top\n\nCaused by:";
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("c" + std::to_string(i));
    // Numbers are right-aligned, so index 10 gets three spaces where 0 to 9 get four, and the
    // colons line up. Eleven causes are the fewest that reach a two-digit index.
    eleven_report += (i < 10 ? "\n    " : "\n   ") + std::to_string(i) + ": c" + std::to_string(i);
  }
  eleven_report += "\n";

  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  for (const Case& c : {
           Case{{"X"}, "Error: X\n"},
           Case{{"usage: pullweight <model>\nmodels: a, b"},
                "Error: usage: pullweight <model>\nmodels: a, b\n"},
           Case{{"A", "B"}, "Error: A\n\nCaused by:\n    B\n"},
           Case{{"A", "B", "C", "D"}, "Error: A\n\nCaused by:\n    0: B\n    1: C\n    2: D\n"},
           Case{eleven, eleven_report},
           Case{{"A", "line1\nline2"}, "Error: A\n\nCaused by:\n    line1\n    line2\n"},
           Case{{"A", "x\n\ny", "z"}, "Error: A\n\nCaused by:\n    0: x\n       \n       y\n    1: z\n"},
           Case{{"A", "ends with\n"}, "Error: A\n\nCaused by:\n    ends with\n    \n"},
           Case{{"A\nB", "c"}, "Error: A\nB\n\nCaused by:\n    c\n"},
       }) {
    EXPECT_EQ(core::render_error_report(chain_of(c.chain)), c.report) << c.chain.front();
  }
}

struct Captured {
  int code;
  std::string out;
  std::string err;
};

Captured run_captured(const std::function<core::Status()>& operation) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = core::run_console_tool(operation);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

TEST(RunConsoleTool, ExitCodesAndStreams) {
  const Captured ok = run_captured([] {
    std::fputs("done\n", stdout);  // left in the stdio buffer: the entry must flush it
    return core::Status{};
  });
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "done\n");
  EXPECT_EQ(ok.err, "");

  const Captured failed =
      run_captured([] { return core::Status(core::Error::from_os(28).context("write cue")); });
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: write cue\n\nCaused by:\n    No space left on device (os error 28)\n");

  // The return type has to be written out: a lambda that only throws would deduce void and not
  // convert to the operation's type.
  const Captured thrown = run_captured([]() -> core::Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.code, 101);
  EXPECT_EQ(thrown.err, "fatal: boom\n");
  EXPECT_THAT(thrown.err, ::testing::Not(::testing::HasSubstr("Error: ")));
}

TEST(RunConsoleToolDeathTest, BrokenInvariantsEndWith101WithoutAReport) {
  EXPECT_EXIT(core::internal_fault("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^fatal: Failed building the Runtime: no threads\n$");
  // ExitedWithCode fails for a process killed by a signal, so terminate must end in a normal exit
  // here, not in an abort.
  EXPECT_EXIT(core::run_console_tool([]() -> core::Status { std::terminate(); }),
              ::testing::ExitedWithCode(101), "^fatal: terminate called without an active exception\n$");
}

}  // namespace
}  // namespace murmelo
