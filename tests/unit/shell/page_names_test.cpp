// The names the pages reach the back end by, read from the web UI's bridge sources, held against the back
// end's own tables: a command the pages call (or the in-browser mock answers) that the dispatcher does not
// register fails only in the started program, while every page test against the mock passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = MURMELO_SOURCE_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first group of every match of `pattern` in `text`.
std::set<std::string> captures(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::string bridge_source(const char* file) { return slurp(kSourceDir / "ui/src/bridge" / file); }

// Every command api.ts calls. A call whose name is not a string literal cannot be checked here: it fails
// the test, so a new way of naming commands cannot slip past it.
std::set<std::string> page_commands() {
  const std::string api = bridge_source("api.ts");
  std::set<std::string> names;
  const std::regex call_site(R"(\bcall(?:<[^()]*>)?\(\s*(\S[^,)]*))");
  for (auto it = std::sregex_iterator(api.begin(), api.end(), call_site); it != std::sregex_iterator();
       ++it) {
    const auto at = static_cast<std::size_t>(it->position(0));
    if (at >= 9 && api.compare(at - 9, 9, "function ") == 0) continue;  // the helper's own definition
    const std::string first = (*it)[1].str();
    std::smatch literal;
    if (std::regex_match(first, literal, std::regex(R"re("([a-z_]+)")re"))) {
      names.insert(literal[1].str());
    } else {
      ADD_FAILURE() << "api.ts calls a command not named by a literal: " << it->str();
    }
  }
  return names;
}

// Every event the pages subscribe to: api.ts's subscriptions and the bridge script's own.
std::set<std::string> page_events() {
  std::set<std::string> names =
      captures(bridge_source("api.ts"), R"re(\b(?:listen|subscribe)(?:<[^()]*>)?\(\s*"([^"]+)")re");
  for (const std::string& n : captures(kBridgeScript, R"re(\blisten\('([^']+)')re")) names.insert(n);
  return names;
}

// The C++ sources of the back end with comment lines left out, so a name only mentioned there does not count.
std::string back_end_code() {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "src")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
    if (p.filename() == "bridge_script.h") continue;  // the page side
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
      out += line;
      out += '\n';
    }
  }
  return out;
}

TEST(PageNames, EveryCommandThePagesOrTheMockCallIsRegistered) {
  const std::set<std::string> called = page_commands();
  ASSERT_GT(called.size(), 30u) << "the command names were not found in api.ts";
  // Views reach the back end only through the bridge folder, so its names are all the pages call.
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "ui/src")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || p.parent_path() == kSourceDir / "ui/src/bridge") continue;
    if (p.extension() != ".ts" && p.extension() != ".tsx") continue;
    EXPECT_EQ(slurp(p).find(".invoke("), std::string::npos) << p << " invokes a command past the bridge";
  }
  for (const std::string& name : called) {
    EXPECT_TRUE(commands::is_command(name)) << "the pages call \"" << name << "\", which no command takes";
  }

  // The mock's own answers: a name only the mock knows makes a page work in tests and fail in the program.
  const std::string mock = bridge_source("mock.ts");
  const auto start = mock.find("const defaults");
  const auto end = mock.find("\n  };", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::set<std::string> answered = captures(mock.substr(start, end - start), R"(\n {4}([a-z_]+):)");
  ASSERT_GT(answered.size(), 10u) << "the mock's answers were not found in mock.ts";
  for (const std::string& name : answered) {
    EXPECT_TRUE(commands::is_command(name)) << "the mock answers \"" << name << "\", which no command takes";
    EXPECT_TRUE(called.contains(name)) << "the mock answers \"" << name << "\", which the pages never call";
  }
}

TEST(PageNames, EveryShellOperationThePagesUseExistsAndIsAllowed) {
  const std::set<std::string> script_ops = captures(kBridgeScript, R"(\bshell\('([a-z_]+)')");
  ASSERT_GT(script_ops.size(), 10u);
  const std::set<std::string> mock_ops =
      captures(bridge_source("mock.ts"), R"re(\brun\("shell:([a-z_]+)")re");
  ASSERT_GT(mock_ops.size(), 10u);

  const core::Result<AppConfig> config = parse_app_config(embedded_app_config_text());
  ASSERT_TRUE(config) << config.error().to_string();
  const auto& table = Bridge::operation_table();
  for (const std::string& op : script_ops) {
    EXPECT_TRUE(table.contains(op)) << "the bridge script calls the shell operation \"" << op
                                    << "\", which the shell lacks";
    const std::string full = kShellOperationPrefix + op;
    EXPECT_TRUE(config->capabilities.allows(full, "main", true) ||
                config->capabilities.allows(full, "overlay", true))
        << "no window may call \"" << full << "\"";
  }
  // The mock stands for the bridge script: the same operations under the same names.
  EXPECT_EQ(mock_ops, script_ops);
}

TEST(PageNames, EveryEventThePagesListenForIsSentByTheBackEnd) {
  const std::set<std::string> events = page_events();
  ASSERT_GT(events.size(), 10u) << "the event names were not found in api.ts";
  const std::string code = back_end_code();
  for (const std::string& name : events) {
    EXPECT_NE(code.find('"' + name + '"'), std::string::npos)
        << "the pages listen for \"" << name << "\", which the back end never sends";
  }
  for (const std::string& name : captures(bridge_source("mock.ts"), R"re(\bemit\("([^"]+)")re")) {
    EXPECT_TRUE(events.contains(name)) << "the mock sends \"" << name << "\", which no page listens for";
  }
}

}  // namespace
}  // namespace murmelo::shell
