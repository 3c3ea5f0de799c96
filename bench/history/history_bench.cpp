// The history store at 100,000 rows: one insert (with its full-text triggers), the searches the history
// page runs as the user types (a rare word, a word in every row, a two-letter prefix), the same full-text
// statement run straight through the sqlite3 library as the yardstick, and one delete with the scrub that
// keeps its words out of the files.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/history.h"
#include "test_support.h"

namespace murmelo {
namespace {

constexpr int kRows = 100'000;
constexpr std::uint32_t kPageLimit = 200;  // what the history page asks for

// A data home with kRows dictations, built once for every benchmark of this file.
struct PopulatedHistory {
  PopulatedHistory() {
    auto opened = history::open();
    if (!opened) return;
    store = std::move(opened).value();
    error = store->with_connection([](core::sqlite::Database& db) -> core::Status {
      MURMELO_TRY_STATUS(db.exec("BEGIN;"));
      MURMELO_TRY_ASSIGN(
          core::sqlite::Statement stmt,
          db.prepare("INSERT INTO dictations (created_at, raw_text, cleaned_text) VALUES (?1, ?2, ?3)"));
      std::mt19937 rng(7);
      // Made-up words with a skewed frequency, as speech has; "the" is in every row, "zyzzyva" in ten.
      std::vector<std::string> vocabulary;
      for (int i = 0; i < 5000; ++i) vocabulary.push_back("w" + std::to_string(i) + "ord");
      std::geometric_distribution<int> pick(0.002);
      for (int row = 0; row < kRows; ++row) {
        std::string text = "the";
        for (int w = 0; w < 15; ++w)
          text += " " + vocabulary[static_cast<size_t>(pick(rng)) % vocabulary.size()];
        if (row % 10'000 == 0) text += " zyzzyva";
        const std::string stamp = fmt::format("2024-01-01T00:00:00.{:09}+00:00", row);
        MURMELO_TRY_STATUS(stmt.bind_text(1, stamp));
        MURMELO_TRY_STATUS(stmt.bind_text(2, text));
        MURMELO_TRY_STATUS(stmt.bind_text(3, text));
        MURMELO_TRY_STATUS(stmt.step());
        stmt.reset();
      }
      return db.exec("COMMIT;");
    });
  }

  testing::TempDir home;
  testing::ScopedEnv env{"MURMELO_HOME", home.path().string()};
  std::shared_ptr<history::HistoryStore> store;
  core::Status error = core::Error("history.db did not open");
};

PopulatedHistory& populated() {
  static PopulatedHistory history;
  return history;
}

void BM_HistoryInsert(benchmark::State& state) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  history::NewHistoryEntry entry;
  entry.raw_text = "the quick brown fox jumps over the lazy dog";
  entry.cleaned_text = "The quick brown fox jumps over the lazy dog.";
  entry.audio_path = h.home.path() / "recordings" / "20240101-000000-000.wav";
  entry.duration_ms = 2400;
  for (auto _ : state) {
    auto id = history::insert(*h.store, entry);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_HistoryInsert)->Unit(benchmark::kMicrosecond);

void BM_HistorySearch(benchmark::State& state, std::optional<std::string> query) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  size_t found = 0;
  for (auto _ : state) {
    auto entries = history::search(*h.store, query, kPageLimit, std::nullopt);
    if (!entries) return state.SkipWithError(entries.error().to_string().c_str());
    found = entries->size();
  }
  state.counters["rows"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_HistorySearch, rare_word, std::optional<std::string>("zyzzyva"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, word_in_every_row, std::optional<std::string>("the"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, two_letter_prefix, std::optional<std::string>("w1"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch, newest_without_query, std::optional<std::string>())
    ->Unit(benchmark::kMillisecond);

// The store's full-text statement on a connection of its own, each row stepped and nothing converted: what
// the search costs without the store around it.
void BM_SqliteSameQuery(benchmark::State& state, std::string expression) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((h.home.path() / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK)
    return state.SkipWithError("history.db did not open");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = history::full_text_search_sql(false);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("the statement did not prepare");
  }
  size_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, kPageLimit);
    found = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
    sqlite3_reset(stmt);
  }
  state.counters["rows"] = static_cast<double>(found);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK_CAPTURE(BM_SqliteSameQuery, rare_word, std::string("\"zyzzyva\"*"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteSameQuery, word_in_every_row, std::string("\"the\"*"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteSameQuery, two_letter_prefix, std::string("\"w1\"*"))
    ->Unit(benchmark::kMillisecond);

// One row deleted from the full history, with the index merge, compaction and log truncation after it.
void BM_HistoryDeleteOne(benchmark::State& state) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  history::NewHistoryEntry entry;
  entry.raw_text = "a dictation to delete";
  entry.cleaned_text = "A dictation to delete.";
  for (auto _ : state) {
    state.PauseTiming();
    auto id = history::insert(*h.store, entry);
    state.ResumeTiming();
    if (!id) return state.SkipWithError(id.error().to_string().c_str());
    if (core::Status deleted = history::delete_entry(*h.store, *id); !deleted)
      return state.SkipWithError(deleted.error().to_string().c_str());
  }
}
BENCHMARK(BM_HistoryDeleteOne)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace murmelo
