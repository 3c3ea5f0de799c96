// The history store at 100,000 rows of English-like dictations (one in 200 an Edit Mode rewrite): one insert
// (with its full-text triggers); every query the history page sends -- each chip with no query and with one
// to seven letters typed -- each run beside the very statement our search runs, prepared once on a
// connection of its own straight through the sqlite3 library (the yardstick: what the query costs without
// our layer), interleaved in the same iterations and reported as a ratio; one delete beside the same
// statements run straight through the library; and how long a dictation's write waits while the scrub that
// keeps a deleted row's words out of the files runs, beside the same insert on a connection of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "english_words.h"
#include "history/history.h"
#include "test_support.h"

namespace murmelo {
namespace {

constexpr int kRows = 100'000;
constexpr std::uint32_t kPageLimit = 200;  // what the history page asks for

constexpr int kEditEvery = 200;  // one row in this many is an Edit Mode rewrite, at random

// One dictation of 5 to 30 words drawn from the vocabulary with a Zipf-like frequency (rank r weighs
// 1 / (r + 1.5)): "the" about one word in twelve, most words rare.
class EnglishLikeText {
 public:
  EnglishLikeText() : words_(bench::english_vocabulary()) {
    std::vector<double> weights;
    for (size_t rank = 0; rank < words_.size(); ++rank) {
      weights.push_back(1.0 / (static_cast<double>(rank) + 1.5));
    }
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string sentence(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(5, 30);
    std::string text;
    for (int n = length(rng); n > 0; --n) text += (text.empty() ? "" : " ") + words_[pick_(rng)];
    return text;
  }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

// A data home with kRows dictations, built once for every benchmark of this file.
struct PopulatedHistory {
  PopulatedHistory() {
    auto opened = history::open();
    if (!opened) return;
    store = std::move(opened).value();
    error = store->with_connection([](core::sqlite::Database& db) -> core::Status {
      MURMELO_TRY_STATUS(db.exec("BEGIN;"));
      MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt,
                         db.prepare("INSERT INTO dictations (created_at, raw_text, cleaned_text, kind)"
                                    " VALUES (?1, ?2, ?3, ?4)"));
      std::mt19937 rng(7);
      EnglishLikeText english;
      std::uniform_int_distribution<int> edit(0, kEditEvery - 1);
      for (int row = 0; row < kRows; ++row) {
        // The raw text as recognised, the cleaned one with a capital and a full stop.
        const std::string raw = english.sentence(rng);
        std::string cleaned = raw + ".";
        cleaned[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cleaned[0])));
        const std::string stamp = fmt::format("2024-01-01T00:00:00.{:09}+00:00", row);
        MURMELO_TRY_STATUS(stmt.bind_text(1, stamp));
        MURMELO_TRY_STATUS(stmt.bind_text(2, raw));
        MURMELO_TRY_STATUS(stmt.bind_text(3, cleaned));
        MURMELO_TRY_STATUS(stmt.bind_text(4, edit(rng) == 0 ? "edit_mode" : "dictation"));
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

// The statement our search runs for one query of the page, prepared once on a read-only connection of its
// own, with its values bound.
class BareStatement {
 public:
  BareStatement(const PopulatedHistory& h, const history::SearchStatement& statement) {
    if (sqlite3_open_v2((h.home.path() / "history.db").c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db_, statement.sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      return;
    }
    int index = 1;
    for (const auto& value : statement.values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(stmt_, index++, text->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(stmt_, index++, std::get<std::int64_t>(value));
      }
    }
  }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;
  ~BareStatement() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  bool ok() const { return stmt_ != nullptr; }

  // Every row stepped and each column read as the page needs it; the count of rows.
  size_t run() {
    size_t rows = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(stmt_); ++column) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt_, column));
      }
      ++rows;
    }
    sqlite3_reset(stmt_);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One query of the history page: our search (the iteration's time, "ours_ms") and, in the same iteration,
// the same statement alone ("sqlite_ms"); "ratio" is ours over the yardstick, "rows" what the page gets.
void BM_HistoryPage(  // NOLINT(readability-identifier-naming): the benchmarks' own naming
    benchmark::State& state, std::optional<history::HistoryKind> kind, std::optional<std::string> query) {
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  const history::SearchStatement statement =
      h.store->with_connection([&](core::sqlite::Database& db) -> history::SearchStatement {
        if (auto full_text = history::full_text_plan(db, query, kPageLimit, kind)) return *full_text;
        return history::listing_statement(std::nullopt, kind, kPageLimit);
      });
  BareStatement bare(h, statement);
  if (!bare.ok()) return state.SkipWithError("the statement did not prepare on a connection of its own");
  using Ms = std::chrono::duration<double, std::milli>;
  double ours_ms = 0;
  double sqlite_ms = 0;
  size_t found = 0;
  size_t bare_found = 0;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    auto entries = history::search(*h.store, query, kPageLimit, kind);
    const double ours = Ms(std::chrono::steady_clock::now() - began).count();
    if (!entries) return state.SkipWithError(entries.error().to_string().c_str());
    found = entries->size();
    began = std::chrono::steady_clock::now();
    bare_found = bare.run();
    sqlite_ms += Ms(std::chrono::steady_clock::now() - began).count();
    ours_ms += ours;
    state.SetIterationTime(ours / 1000);
  }
  if (found != bare_found) {
    return state.SkipWithError("our search and the statement alone found different rows");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(found);
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["sqlite_ms"] = sqlite_ms / n;
  state.counters["ratio"] = sqlite_ms > 0 ? ours_ms / sqlite_ms : 0;
}

// The page's chips, and what a user types into its search box letter by letter: a word that starts like
// the most common words ("the", "that", "this", "they", "there"...) and one of the office vocabulary.
const bool kPageQueriesRegistered = [] {
  const std::pair<const char*, std::optional<history::HistoryKind>> chips[] = {
      {"all", std::nullopt},
      {"dictations", history::HistoryKind::Dictation},
      {"edits", history::HistoryKind::EditMode},
  };
  for (const auto& [chip, kind] : chips) {
    std::vector<std::pair<std::string, std::optional<std::string>>> queries = {{"no_query", std::nullopt}};
    for (const std::string word : {"through", "meeting"}) {
      for (size_t letters = 1; letters <= 7; ++letters) {
        queries.emplace_back(word.substr(0, letters), word.substr(0, letters));
      }
    }
    queries.emplace_back("two_words", "the mee");
    for (const auto& [name, query] : queries) {
      benchmark::RegisterBenchmark(
          fmt::format("BM_HistoryPage/{}/{}", chip, name).c_str(),
          [kind = kind, query = query](benchmark::State& state) { BM_HistoryPage(state, kind, query); })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
    }
  }
  return true;
}();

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
// point of the scrub each round: its wait is the round's time. Further writes follow every 50 ms until the
// scrub has ended, so no part of it goes unseen; "slowest_ms" is the slowest write of all rounds.
void BM_HistoryWriteDuringDelete(
    benchmark::State& state) {  // NOLINT(readability-identifier-naming): the benchmarks' own naming
  auto& h = populated();
  if (!h.error.ok()) return state.SkipWithError(h.error.error().to_string().c_str());
  const history::NewHistoryEntry entry = dictation(h);
  double slowest_ms = 0;
  int writes = 0;
  int round = 0;
  const auto timed_write = [&](double& ms) {
    const auto began = std::chrono::steady_clock::now();
    auto id = history::insert(*h.store, entry);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    slowest_ms = std::max(slowest_ms, ms);
    ++writes;
    return id.ok();
  };
  for (auto _ : state) {
    auto victim = history::insert(*h.store, entry);
    if (!victim) return state.SkipWithError(victim.error().to_string().c_str());
    h.store->wait_scrubbed();
    std::atomic<bool> scrubbed = false;
    std::thread deleter([&] {
      (void)history::delete_entry(*h.store, *victim);
      h.store->wait_scrubbed();
      scrubbed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * (round++ % 12)));
    double first_ms = 0;
    bool written = timed_write(first_ms);
    while (written && !scrubbed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      double ms = 0;
      written = timed_write(ms);
    }
    deleter.join();
    if (!written) return state.SkipWithError("a write during the delete failed");
    state.SetIterationTime(first_ms / 1000);
  }
  state.counters["slowest_ms"] = slowest_ms;
  state.counters["writes"] = writes;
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
