// The desktop application's start: everything from the first instruction to the window event loop.
#pragma once

namespace murmelo::shell {

// Runs the application; returns only through the process's exit (the code the shell was asked for, 0 after
// handing a second start over, 101 when start-up cannot go on).
[[noreturn]] void run(int argc, char** argv);

}  // namespace murmelo::shell
