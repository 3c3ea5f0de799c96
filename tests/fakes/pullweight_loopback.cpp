// The pullweight install run with catalogue rows from a file instead of the built-in catalogue, and short
// stall limits, so tests can point it at a loopback server. A test program only: the real tool has no way
// to take rows from outside.
//
// MURMELO_TEST_CATALOGUE names a file with one row per line: name, address, size and SHA-256 ("-" for none),
// separated by tabs. The rows stand for whichever model the argument names.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/console_entry.h"
#include "pullweight/run.h"

int main(int argc, char** argv) {
  const char* rows_file = std::getenv("MURMELO_TEST_CATALOGUE");
  if (rows_file == nullptr) {
    std::fputs("pullweight_loopback: MURMELO_TEST_CATALOGUE is not set\n", stderr);
    return 2;
  }
  std::deque<std::string> storage;  // the rows borrow their texts from here
  std::vector<murmelo::catalogue::ModelFileSpec> rows;
  std::ifstream in(rows_file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, url, size, sha256;
    std::getline(fields, name, '\t');
    std::getline(fields, url, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, sha256, '\t');
    murmelo::catalogue::ModelFileSpec row;
    row.name = storage.emplace_back(name);
    row.url = storage.emplace_back(url);
    row.size = std::stoull(size);
    if (sha256 != "-") row.sha256 = storage.emplace_back(sha256);
    rows.push_back(row);
  }

  murmelo::pullweight::RunConfig config;
  config.catalogue = [&rows](murmelo::settings::AsrModel) {
    return std::span<const murmelo::catalogue::ModelFileSpec>(rows);
  };
  config.limits.connect_timeout_s = 5;
  // The transfer speed is averaged over the last few seconds: with a floor of 1 byte/s, the 100 bytes a
  // stalled body brought first would hold it above the floor for about 6 s more. Every other test body
  // arrives at loopback speed, far above 512 bytes/s.
  config.limits.low_speed_bytes_per_s = 512;
  config.limits.low_speed_time_s = 2;

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return murmelo::core::run_console_tool([&] { return murmelo::pullweight::main(args, config); });
}
