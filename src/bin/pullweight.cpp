// Downloads and verifies one speech model into the data home: `pullweight <model>`.
#include <string>
#include <vector>

#include "core/console_entry.h"
#include "pullweight/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return murmelo::core::run_console_tool(
      [&] { return murmelo::pullweight::main(args, murmelo::pullweight::RunConfig{}); });
}
