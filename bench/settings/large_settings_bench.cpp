// Reading a hand-made settings.json with 200,000 dictionary entries (about 14 MB) as the start does and
// compiling the rules it keeps, each beside a yardstick in the same run: the same bytes parsed by
// nlohmann::json (the library a reader would pick instead, building a tree and nothing else), and the kept
// rules' patterns compiled and JIT-compiled straight through PCRE2 with its own ASCII word boundaries.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "settings/settings_json.h"
#include "text/dictionary.h"

namespace murmelo {
namespace {

constexpr int kEntries = 200'000;

// The layout bench/app/large_settings.py writes: compact, one object per entry.
const std::string& large_settings_text() {
  static const std::string text = [] {
    std::string out = R"({"FirstRunComplete":true,"Dictionary":[)";
    for (int i = 0; i < kEntries; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(R"({{"Pattern":"w{:06}","Replacement":"Word {:06}","WordBoundary":true}})", i, i);
    }
    return out + "]}";
  }();
  return text;
}

// What the start keeps of that file.
const std::vector<settings::DictionaryEntry>& kept_entries() {
  static const std::vector<settings::DictionaryEntry> entries = [] {
    std::vector<settings::DictionaryEntry> out;
    for (size_t i = 0; i < settings::kMaxSettingsListEntries; ++i) {
      out.push_back({fmt::format("w{:06}", i), fmt::format("Word {:06}", i), true});
    }
    return out;
  }();
  return entries;
}

// As the start reads it: only what the record keeps is held, the rest is checked and counted.
void large_settings_read(benchmark::State& state) {
  const std::string& text = large_settings_text();
  for (auto _ : state) {
    settings::SizesLeftOut left_out;
    auto parsed = settings::deserialize_app_settings(text, left_out);
    if (!parsed) return state.SkipWithError(parsed.error().to_string().c_str());
    benchmark::DoNotOptimize(parsed.value().dictionary.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(large_settings_read)->Unit(benchmark::kMillisecond);

void large_settings_read_yardstick_nlohmann(benchmark::State& state) {
  const std::string& text = large_settings_text();
  for (auto _ : state) {
    nlohmann::json tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(large_settings_read_yardstick_nlohmann)->Unit(benchmark::kMillisecond);

void kept_dictionary_compile(benchmark::State& state) {
  for (auto _ : state) {
    auto rules = text::dictionary::build_dictionary(kept_entries());
    if (!rules) return state.SkipWithError(rules.error().to_string().c_str());
    benchmark::DoNotOptimize(rules.value().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kept_entries().size()));
}
BENCHMARK(kept_dictionary_compile)->Unit(benchmark::kMillisecond);

// The same patterns as bare caseless literals between PCRE2's own word boundaries, JIT-compiled as ours are.
void kept_dictionary_compile_yardstick_pcre2(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<pcre2_code*> codes;
    codes.reserve(kept_entries().size());
    for (const settings::DictionaryEntry& entry : kept_entries()) {
      const std::string pattern = "\\b" + entry.pattern + "\\b";
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
      if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      codes.push_back(code);
    }
    for (pcre2_code* code : codes) pcre2_code_free(code);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kept_entries().size()));
}
BENCHMARK(kept_dictionary_compile_yardstick_pcre2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmelo
