// The history store at 100,000 rows: one insert (with its full-text triggers), the searches the history
// page runs as the user types (a rare word, a word in every row, a two-letter prefix), the same full-text
// statement run straight through the sqlite3 library as the yardstick, one delete beside the same statements
// run straight through the library, and how long a dictation's write waits while the scrub that keeps a
// deleted row's words out of the files runs, beside the same insert on a connection of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

// One row deleted from the full history: what the caller waits for. The scrub it asks for runs after, on
// the store's own thread; its length is the "scrub_ms" counter.
void BM_HistoryDeleteOne(benchmark::State& state) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  history::NewHistoryEntry entry;
  entry.raw_text = "a dictation to delete";
  entry.cleaned_text = "A dictation to delete.";
  double scrub_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = history::insert(*h.store, entry);
    state.ResumeTiming();
    if (!id) return state.SkipWithError(id.error().to_string().c_str());
    if (core::Status deleted = history::delete_entry(*h.store, *id); !deleted)
      return state.SkipWithError(deleted.error().to_string().c_str());
    state.PauseTiming();
    const auto began = std::chrono::steady_clock::now();
    h.store->wait_scrubbed();
    scrub_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    state.ResumeTiming();
  }
  state.counters["scrub_ms"] = scrub_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HistoryDeleteOne)->Unit(benchmark::kMillisecond)->Iterations(10);

// A connection of its own on the populated file, with the store's settings.
sqlite3* open_raw(PopulatedHistory& h) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((h.home.path() / "history.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_exec(db, "PRAGMA secure_delete=ON; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// The delete's own statements (the recording's path read, the row deleted with its index entries by the
// trigger) run straight through the library.
void BM_SqliteDeleteOne(
    benchmark::State& state) {  // NOLINT(readability-identifier-naming): the benchmarks' own naming
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  sqlite3* db = open_raw(h);
  if (db == nullptr) return state.SkipWithError("history.db did not open");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO dictations (created_at, raw_text, cleaned_text) VALUES ('2024-01-02T00:00:00Z',"
      " 'a dictation to delete', 'A dictation to delete.')",
      -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT audio_path FROM dictations WHERE id = ?1", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM dictations WHERE id = ?1", -1, &remove, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_step(insert);
    sqlite3_reset(insert);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    state.ResumeTiming();
    sqlite3_bind_int64(select, 1, id);
    while (sqlite3_step(select) == SQLITE_ROW) {
    }
    sqlite3_reset(select);
    sqlite3_bind_int64(remove, 1, id);
    if (sqlite3_step(remove) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(remove);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteDeleteOne)->Unit(benchmark::kMillisecond)->Iterations(10);

history::NewHistoryEntry dictation(const PopulatedHistory& h) {
  history::NewHistoryEntry entry;
  entry.raw_text = "the quick brown fox jumps over the lazy dog";
  entry.cleaned_text = "The quick brown fox jumps over the lazy dog.";
  entry.audio_path = h.home.path() / "recordings" / "20240101-000000-000.wav";
  entry.duration_ms = 2400;
  return entry;
}

// A dictation's write started while a delete and the scrub after it run on another thread, at a different
// point of the scrub each round: its wait. "slowest_ms" is the slowest of all rounds.
void BM_HistoryWriteDuringDelete(
    benchmark::State& state) {  // NOLINT(readability-identifier-naming): the benchmarks' own naming
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  const history::NewHistoryEntry entry = dictation(h);
  double slowest_ms = 0;
  int round = 0;
  for (auto _ : state) {
    auto victim = history::insert(*h.store, entry);
    if (!victim) return state.SkipWithError(victim.error().to_string().c_str());
    h.store->wait_scrubbed();
    std::thread deleter([&] { (void)history::delete_entry(*h.store, *victim); });
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * (round++ % 12)));
    const auto began = std::chrono::steady_clock::now();
    auto id = history::insert(*h.store, entry);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    deleter.join();
    h.store->wait_scrubbed();
    if (!id) return state.SkipWithError(id.error().to_string().c_str());
    slowest_ms = std::max(slowest_ms, ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_HistoryWriteDuringDelete)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(24);

// The same dictation's insert on a connection of its own with nothing else running: what a write costs
// without any wait.
void BM_SqliteWriteAlone(
    benchmark::State& state) {  // NOLINT(readability-identifier-naming): the benchmarks' own naming
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  h.store->wait_scrubbed();
  sqlite3* db = open_raw(h);
  if (db == nullptr) return state.SkipWithError("history.db did not open");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO dictations"
                     " (created_at, raw_text, cleaned_text, audio_path, focused_app_exe, duration_ms, kind)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     -1, &stmt, nullptr);
  const history::NewHistoryEntry entry = dictation(h);
  const std::string audio = entry.audio_path->string();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "2024-01-02T00:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, entry.raw_text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, entry.cleaned_text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, audio.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, 5);
    sqlite3_bind_int64(stmt, 6, *entry.duration_ms);
    sqlite3_bind_text(stmt, 7, "dictation", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteWriteAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murmelo
