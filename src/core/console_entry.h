// The process entry shared by the console tools: exit codes, the error report and internal faults.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murmelo::core {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInternalFault = 101;

// "Error: " and the outermost message, then, when there are causes, an empty line, "Caused by:" and one
// entry per cause: indented by four spaces when there is one cause, numbered from 0 in a five-wide field
// when there are more. Every line feed inside a cause is followed by the continuation indent.
std::string render_error_report(const Error& error);

// Runs a tool's main operation and returns the process exit code: 0 on success with nothing on standard
// error; 1 with the error report on standard error (write failures ignored); 101 with a fatal message and no
// report when an exception escapes. Standard output is flushed in every case. First it reopens closed
// standard streams on /dev/null and ignores SIGPIPE, so a lost reader cannot change the exit code.
int run_console_tool(const std::function<Status()>& operation);

// Reopens closed standard streams on /dev/null and ignores SIGPIPE: the first thing every program of ours
// does, before anything opens a file or writes to a pipe.
void prepare_standard_streams();

// A broken internal invariant: writes "fatal: {message}" to standard error, flushes standard output and ends
// the process with exit code 101, without an error report.
[[noreturn]] void internal_fault(std::string_view message);

}  // namespace murmelo::core
