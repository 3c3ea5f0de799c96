/*
 * Runs the dictation history against real SQLite files in a temporary data home: opening and
 * upgrading, searching, editing, deleting with recordings and scrubbing of deleted words. The
 * fixture opens stores on a fake clock and can hook the connection, so a test can refuse one kind
 * of statement or watch statements as they start. Searches go to a full-text index or, where that
 * cannot serve, to LIKE; captured log lines tell which path answered. Deleting returns before its
 * words have left the index, so tests that look into the files wait for the scrub first.
 */
#include "history/history.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "log_capture.h"
#include "recording_event_sink.h"
#include "test_support.h"

namespace murmelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The start of the warning logged when LIKE has to step in for a failed index search. LIKE can
// return the same rows, so tests meant for the index also check that this text is absent.
constexpr char kFallback[] = "history: full-text search failed";

// Gives a test its own data home, clock and helpers. Stores are locals of the test and therefore
// close before the fixture's members go away, which the trace hook relies on because it holds a
// pointer to the fixture.
class History : public ::testing::Test {
 protected:
  fs::path db_path() const { return home_.path() / "history.db"; }
  fs::path recordings() const { return home_.path() / "recordings"; }

  // `configure` gets the connection before the schema is set up, so an authorizer installed there
  // also sees the statements of an upgrade. A failed open is recorded and yields null, which
  // callers must check before using the store.
  std::shared_ptr<history::HistoryStore> open_store(
      std::function<void(core::sqlite::Database&)> configure = {}) {
    history::OpenOptions options;
    options.clock = &clock_;
    options.configure_connection = std::move(configure);
    auto store = history::open(options);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // A store whose connection hands the text of each statement it starts to `on_statement`, on the thread that
  // runs it (statements the index runs for a write or a merge included).
  std::shared_ptr<history::HistoryStore> open_traced_store(
      std::function<void(std::string_view)> on_statement) {
    // SQLite takes a plain function and a context pointer, so the callable is kept in the fixture,
    // where the callback can reach it for as long as the connection lives. A second traced store
    // in the same test would replace it for the first one too.
    on_statement_ = std::move(on_statement);
    return open_store([this](core::sqlite::Database& db) {
      sqlite3_trace_v2(
          db.handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* context, void* stmt, void*) -> int {
            // The text as it was prepared, with its placeholders and without the bound values,
            // which lets tests search for fixed fragments.
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            static_cast<History*>(context)->on_statement_(sql != nullptr ? sql : "");
            return 0;
          },
          this);
    });
  }

  // A second connection to the file, as another program would have.
  void sql(std::string_view statements) {
    // The create flag lets a test build an old database here before a store has opened it. Used
    // beside an open store, the statements commit on their own connection and become visible to
    // the store's next read.
    auto db = core::sqlite::Database::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    auto done = db->exec(statements);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // Each insert one second after the one before, so the order is known.
  std::int64_t add(history::HistoryStore& store, std::string raw, std::string cleaned, bool edit = false,
                   std::optional<fs::path> audio = std::nullopt) {
    // The first row of a test is thus dated one second after the clock's start. Without the step,
    // rows would share a time, and listings order equal times by ascending id.
    clock_.advance(1s);
    history::NewHistoryEntry entry;
    entry.raw_text = std::move(raw);
    entry.cleaned_text = std::move(cleaned);
    entry.edit = edit;
    entry.audio_path = std::move(audio);
    auto id = history::insert(store, entry);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    // -1 is no row id, so later checks fail visibly after an insert that went wrong.
    return id.ok() ? *id : -1;
  }

  // The four bytes stand in for audio; tests read them back to tell this file from another of the
  // same name.
  fs::path recording(const std::string& name) {
    const fs::path p = recordings() / name;
    testing::write_file(p, "RIFF");
    return p;
  }

  // Keeps the order in which the search returned the rows, so a single comparison checks both the
  // selection and the sorting.
  std::vector<std::int64_t> ids(history::HistoryStore& store, std::optional<std::string> query,
                                std::uint32_t limit = 100,
                                std::optional<history::HistoryKind> kind = std::nullopt) {
    auto found = history::search(store, query, limit, kind);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::int64_t> out;
    if (found.ok()) {
      for (const auto& e : *found) out.push_back(e.id);
    }
    return out;
  }

  // Declared before `env_`, which reads its path: members are built in the order of declaration,
  // so the other way round the variable would be set from an unbuilt folder.
  testing::TempDir home_;
  std::function<void(std::string_view)> on_statement_;
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  core::FakeClock clock_;
};

// The name is pasted into the statement without escaping, which suits the fixed names used here. A
// row coming back means that the object exists.
bool has_schema_object(history::HistoryStore& store, std::string_view name) {
  return store.with_connection([name](core::sqlite::Database& db) {
    auto s = db.prepare(fmt::format("SELECT 1 FROM sqlite_master WHERE name = '{}'", name));
    return s.ok() && s->step().value();
  });
}

// The 1 in the rank column makes FTS5 compare the index with the rows of the content table.
// Without it only the index's own structure would be checked, and missing or stale entries would
// pass.
bool full_text_index_is_whole(history::HistoryStore& store) {
  return store.with_connection([](core::sqlite::Database& db) {
    return db.exec("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('integrity-check', 1);").ok();
  });
}

TEST_F(History, AFreshDataHomeIsCreatedMigratedAndIndexedAndASecondOpenChangesNothing) {
  {
    testing::LogCapture logs;
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(recordings()));
    // A new file goes through the same upgrade step as an old one, so the migration is logged here
    // as well. There are no rows yet, hence no line about an index built over entries.
    EXPECT_TRUE(logs.contains("INFO history schema migrated: added `kind` column"));
    EXPECT_FALSE(logs.contains("built over"));
    EXPECT_TRUE(
        store->with_connection([](core::sqlite::Database& db) { return history::fts_available(db); }));
    add(*store, "one", "One");
  }
  testing::LogCapture logs;
  auto again = open_store();
  ASSERT_TRUE(again);
  // Silence shows that neither the column nor the index was set up a second time.
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(ids(*again, "one"), ElementsAre(1));
}

TEST_F(History, OpenCommitsTheTableBeforeItBuildsTheFullTextIndex) {
  // Another program reading the file while the index is set up must not find the database locked.
  std::optional<std::string> seen;
  auto store = open_store([&](core::sqlite::Database& db) {
    db.set_authorizer([&](int action, const char*, const char*, const char*, const char*) {
      // SQLite asks the authorizer while it prepares the statement that creates the index, so this
      // runs in the middle of opening. Preparing a SELECT makes the second connection read the
      // schema, which needs the table and its kind column to be committed already. The `seen`
      // check keeps the first answer.
      if (action == SQLITE_CREATE_VTABLE && !seen) {
        auto other = core::sqlite::Database::open(db_path(), SQLITE_OPEN_READWRITE);
        auto read = other.ok() ? other->prepare("SELECT kind FROM dictations")
                               : core::Result<core::sqlite::Statement>(other.error());
        seen = read.ok() ? "readable" : read.error().to_string();
      }
      return SQLITE_OK;
    });
  });
  ASSERT_TRUE(store);
  EXPECT_EQ(seen, "readable");
}

TEST_F(History, OpenTriesThreeTimesWithTwoPausesOf250ms) {
  fs::create_directories(db_path());  // a folder where the file should be
  testing::LogCapture logs;
  history::OpenOptions options;
  options.clock = &clock_;
  std::optional<core::Result<std::shared_ptr<history::HistoryStore>>> result;
  // Opening sleeps on the fake clock, so it runs on its own thread while the test moves the time.
  std::thread opener([&] { result.emplace(history::open(options)); });
  for (int pause = 0; pause < 2; ++pause) {
    // Waiting for the sleeper comes first; advancing earlier would pass the time before the pause
    // has begun. After 249 ms the sleeper must still be there, and one more millisecond releases
    // it, so the pause is exactly 250 ms. The third failure returns without a pause, which is why
    // the join needs no further advance.
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(249ms);
    EXPECT_EQ(clock_.sleepers(), 1u);
    clock_.advance(1ms);
  }
  opener.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().to_string(), "history open: unable to open database file");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(logs.contains(
        fmt::format("WARN history open attempt {} failed: unable to open database file", attempt)));
  }
}

TEST_F(History, OpenFailsWhenTheDataFoldersCannotBeMade) {
  // With a file at this path the recordings folder cannot be created. Opening must give up there,
  // before a database file appears.
  testing::write_file(recordings(), "a file where a folder belongs");
  history::OpenOptions options;
  options.clock = &clock_;
  auto store = history::open(options);
  ASSERT_FALSE(store.ok());
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(History, MigratesADatabaseWithoutKindAndIndexesItsRows) {
  sql(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "history/without_kind.sql"));
  testing::LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(store);
  // The two messages stand for two separate steps, the column with its index and then the
  // full-text index over the rows found.
  EXPECT_TRUE(logs.contains("INFO history schema migrated: added `kind` column"));
  EXPECT_TRUE(logs.contains("INFO history: search index built over 2 entries"));

  auto old = history::search(*store, std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(old->size(), 2u);
  // Rows from before the column existed count as dictations.
  EXPECT_EQ((*old)[0].kind, history::HistoryKind::Dictation);
  EXPECT_EQ((*old)[1].kind, history::HistoryKind::Dictation);
  EXPECT_EQ(core::rfc3339_text((*old)[0].created_at, "Z"), "2024-05-02T11:30:00.500Z");
  EXPECT_EQ((*old)[1].focused_app_exe, "code.exe");
  EXPECT_EQ((*old)[1].duration_ms, 1200);
  EXPECT_THAT(ids(*store, "hello"), ElementsAre(1));
  // Proves that "hello" was answered by the new index and not by LIKE.
  EXPECT_FALSE(logs.contains(kFallback));
  EXPECT_TRUE(has_schema_object(*store, "idx_dictations_kind"));
  EXPECT_TRUE(has_schema_object(*store, "idx_dictations_kind_created_at"));
}

// An upgrade of an older database that fails between its two statements (a full disk, a crash) must leave
// nothing half-done: the next open runs the whole step again and every old row is found by search.
TEST_F(History, AnUpgradeStepInterruptedBetweenItsStatementsIsRedoneWhole) {
  struct Case {
    const char* name;
    int action;         // the second statement of the step, refused on the first open
    const char* table;  // its table argument
    bool first_open_fails;
  };
  // The two steps differ in what a refusal costs. The kind column and its index belong together,
  // so the open fails; the full-text index can be done without, so the store opens and would
  // search with LIKE.
  const Case cases[] = {
      {"kind column, then its index", SQLITE_CREATE_INDEX, "idx_dictations_kind", true},
      {"full-text table, then filling it", SQLITE_INSERT, "dictations_fts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path());
    // The journals go with the database, because a leftover log from the previous round does not
    // belong to the new file.
    fs::remove(home_.path() / "history.db-wal");
    fs::remove(home_.path() / "history.db-shm");
    sql(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "history/without_kind.sql"));
    {
      history::OpenOptions options;
      options.clock = &clock_;
      options.configure_connection = [&c](core::sqlite::Database& db) {
        // The first text argument is the index name when an index is created and the table name
        // for an insert, so one comparison serves both cases. The rule lives on this connection
        // and is gone at the next open.
        db.set_authorizer([&c](int action, const char* a, const char*, const char*, const char*) {
          return action == c.action && a != nullptr && std::string_view(a) == c.table ? SQLITE_DENY
                                                                                      : SQLITE_OK;
        });
      };
      auto first = history::open(options);
      EXPECT_EQ(first.ok(), !c.first_open_fails);
    }
    testing::LogCapture logs;
    auto store = open_store();
    ASSERT_TRUE(store);
    // Both rows are counted again, so the table left by the first attempt was not mistaken for a
    // filled index.
    EXPECT_TRUE(logs.contains("INFO history: search index built over 2 entries"));
    EXPECT_THAT(ids(*store, "hello"), ElementsAre(1));
    EXPECT_THAT(ids(*store, "second"), ElementsAre(2));
    EXPECT_FALSE(logs.contains(kFallback));
    EXPECT_TRUE(store->with_connection([](core::sqlite::Database& db) {
      auto index =
          db.prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name='idx_dictations_kind'");
      auto check = db.exec("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('integrity-check', 1);");
      return index.ok() && index->step().value() && check.ok();
    }));
  }
}

// A database an earlier build wrote (the kind column, a full-text index of the texts alone, no listing index)
// gets the listing index and an index with the kind, filled with its rows, in one open; the next open
// changes nothing.
TEST_F(History, AnIndexOfTheTextsAloneIsReplacedAndTheKindListingIndexAdded) {
  sql(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "history/text_only_index.sql"));
  {
    testing::LogCapture logs;
    auto store = open_store();
    ASSERT_TRUE(store);
    // "Upgraded" instead of "built": an index was present and has been replaced, while the kind
    // column needed no migration.
    EXPECT_TRUE(logs.contains("INFO history: search index upgraded over 4 entries"));
    EXPECT_FALSE(logs.contains("migrated"));
    EXPECT_TRUE(has_schema_object(*store, "idx_dictations_kind_created_at"));
    EXPECT_TRUE(has_schema_object(*store, "idx_dictations_kind"));
    EXPECT_TRUE(
        store->with_connection([](core::sqlite::Database& db) { return history::fts_indexes_kind(db); }));
    EXPECT_TRUE(full_text_index_is_whole(*store));
  }
  testing::LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(ids(*store, "mee"), ElementsAre(2, 1));
  // The kind narrows the same prefix search: rows 2 and 1 match "mee", and 2 is the edit among
  // them.
  EXPECT_THAT(ids(*store, "mee", 100, history::HistoryKind::EditMode), ElementsAre(2));
  EXPECT_THAT(ids(*store, "mee", 100, history::HistoryKind::Dictation), ElementsAre(1));
  // The kind's own words are not the texts' words.
  EXPECT_THAT(ids(*store, "edit"), ElementsAre(3));
  EXPECT_THAT(ids(*store, "mode", 100, history::HistoryKind::EditMode), IsEmpty());
  EXPECT_THAT(ids(*store, "dictation"), IsEmpty());
  EXPECT_THAT(ids(*store, "cafe"), ElementsAre(4));
  // Rows written after the upgrade are indexed, with their kind, by the new triggers.
  add(*store, "mode of transport", "Mode of transport.", true);
  EXPECT_THAT(ids(*store, "mod", 100, history::HistoryKind::EditMode), ElementsAre(5));
  // The update has to take the old words of row 5 out of the index and put the new ones in under
  // the same kind; the search below and the final integrity check cover both halves.
  ASSERT_TRUE(history::update_transcript(*store, 5, "meeting", "Meeting."));
  EXPECT_THAT(ids(*store, "meeting", 100, history::HistoryKind::EditMode), ElementsAre(5, 2));
  ASSERT_TRUE(history::delete_entry(*store, 2));
  EXPECT_THAT(ids(*store, "meeting"), ElementsAre(5));
  EXPECT_TRUE(full_text_index_is_whole(*store));
}

// An upgrade of the index that fails half-way (a full disk, a kill) leaves the old index searching as before;
// the next open upgrades it.
TEST_F(History, AnIndexUpgradeThatFailsKeepsTheOldIndexAndIsRedoneAtTheNextOpen) {
  sql(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "history/text_only_index.sql"));
  {
    testing::LogCapture logs;
    auto store = open_store([](core::sqlite::Database& db) {
      db.set_authorizer([](int action, const char* table, const char*, const char*, const char*) {
        // Creating the new index is still allowed, and filling it is refused, so the upgrade fails
        // after it has begun.
        return action == SQLITE_INSERT && table != nullptr && std::string_view(table) == "dictations_fts"
                   ? SQLITE_DENY
                   : SQLITE_OK;
      });
    });
    ASSERT_TRUE(store);
    EXPECT_TRUE(logs.contains("WARN history: search index rebuild failed (not authorized)"));
    store->with_connection([](core::sqlite::Database& db) { db.set_authorizer({}); });
    // The index still lacks the kind, so the filter for edits in the next check has to be applied
    // to the rows themselves.
    EXPECT_FALSE(
        store->with_connection([](core::sqlite::Database& db) { return history::fts_indexes_kind(db); }));
    EXPECT_THAT(ids(*store, "mee", 100, history::HistoryKind::EditMode), ElementsAre(2));
    EXPECT_THAT(ids(*store, "edit"), ElementsAre(3));
    EXPECT_FALSE(logs.contains(kFallback));
  }
  testing::LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(logs.contains("INFO history: search index upgraded over 4 entries"));
  EXPECT_THAT(ids(*store, "mee", 100, history::HistoryKind::EditMode), ElementsAre(2));
  EXPECT_TRUE(full_text_index_is_whole(*store));
}

TEST_F(History, AKindColumnWithoutItsIndexIsLeftAsItIs) {
  sql(testing::read_file(fs::path(MURMELO_FIXTURES_DIR) / "history/without_kind.sql"));
  // The column is added by hand without its index. An existing column counts as migrated, so the
  // open does not come back for the index.
  sql("ALTER TABLE dictations ADD COLUMN kind TEXT NOT NULL DEFAULT 'dictation';");
  testing::LogCapture logs;
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(logs.contains("migrated"));
  EXPECT_FALSE(store->with_connection([](core::sqlite::Database& db) {
    auto s = db.prepare("SELECT 1 FROM sqlite_master WHERE name='idx_dictations_kind'");
    return s.ok() && s->step().value();
  }));
}

TEST_F(History, WithoutFullTextEverySearchUsesLikeQuietly) {
  testing::LogCapture logs;
  auto store = open_store([](core::sqlite::Database& db) {
    // Refusing virtual tables makes SQLite behave as if the index could not be created, while the
    // ordinary tables and their indexes still work.
    db.set_authorizer([](int action, const char*, const char*, const char*, const char*) {
      return action == SQLITE_CREATE_VTABLE ? SQLITE_DENY : SQLITE_OK;
    });
  });
  ASSERT_TRUE(store);
  EXPECT_TRUE(logs.contains(
      "WARN history: full-text index unavailable (not authorized) \xE2\x80\x94 search falls back to LIKE"));
  EXPECT_FALSE(store->with_connection([](core::sqlite::Database& db) { return history::fts_available(db); }));

  add(*store, "hello world", "Hello world.");
  add(*store, "world hello", "World, hello");
  EXPECT_THAT(ids(*store, "hello world"), ElementsAre(1));  // a substring, not two prefixes
  // LIKE ignores the case of ASCII letters, so capitals find both rows.
  EXPECT_THAT(ids(*store, "HELLO"), ElementsAre(2, 1));
  // Taken as word prefixes, these would match both rows; as one piece of text they occur in
  // neither.
  EXPECT_THAT(ids(*store, "hel wor"), IsEmpty());
  EXPECT_FALSE(logs.contains(kFallback));
}

TEST_F(History, AFailingFullTextSearchFallsBackToLikeWithAWarning) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add(*store, "hello there", "Hello there");
  // A plain table under the index's name cannot answer MATCH.
  ASSERT_TRUE(store->with_connection([](core::sqlite::Database& db) {
    return db.exec("DROP TABLE dictations_fts; CREATE TABLE dictations_fts(x);");
  }));
  testing::LogCapture logs;
  // The row is still found, because the failed search is repeated with LIKE. The warning carries
  // SQLite's own error text.
  EXPECT_THAT(ids(*store, "hello"), ElementsAre(1));
  EXPECT_TRUE(
      logs.contains("WARN history: full-text search failed (no such column: dictations_fts) \xE2\x80\x94 "
                    "falling back to LIKE"));
}

TEST_F(History, SearchMatchesWordPrefixesInEitherTextNewestFirst) {
  auto store = open_store();
  ASSERT_TRUE(store);
  add(*store, "helo wrld", "Hello world.");                          // 1
  add(*store, "world peace", "World peace, and hello again", true);  // 2
  add(*store, "running late", "Running late");                       // 3
  add(*store, "caf\xC3\xA9 au lait", "coffee");                      // 4
  add(*store, "what?! really", "What?! Really");                     // 5
  add(*store, "50% off", "half price");                              // 6
  add(*store, "rerun", "rerun");                                     // 7

  testing::LogCapture logs;
  // Each word must begin some word of the row, in either text and in any order. Row 1 matches
  // through its cleaned text, since its raw text has "helo wrld".
  EXPECT_THAT(ids(*store, "hello world"), ElementsAre(2, 1));
  EXPECT_THAT(ids(*store, "  wor\t HEL "), ElementsAre(2, 1));
  // "rerun" in row 7 contains the letters but does not begin with them.
  EXPECT_THAT(ids(*store, "run"), ElementsAre(3));
  EXPECT_THAT(ids(*store, "cafe"), ElementsAre(4));
  // Accents and case are ignored on both sides, so É finds é.
  EXPECT_THAT(ids(*store, "CAF\xC3\x89"), ElementsAre(4));
  // The percent sign is dropped and "50" is looked up as a word; in LIKE it would have been a
  // wildcard.
  EXPECT_THAT(ids(*store, "50%"), ElementsAre(6));
  EXPECT_THAT(ids(*store, "\"hello\" OR NOT*"), IsEmpty());  // operators are plain words
  // No letter or digit: the LIKE path with the text as typed.
  EXPECT_THAT(ids(*store, "?!"), ElementsAre(5));
  // A query of blanks counts as no query and lists everything.
  EXPECT_THAT(ids(*store, " \t"), ElementsAre(7, 6, 5, 4, 3, 2, 1));
  EXPECT_THAT(ids(*store, std::nullopt), ElementsAre(7, 6, 5, 4, 3, 2, 1));
  EXPECT_THAT(ids(*store, "hello", 100, history::HistoryKind::EditMode), ElementsAre(2));
  EXPECT_THAT(ids(*store, "hello", 100, history::HistoryKind::Dictation), ElementsAre(1));
  EXPECT_THAT(ids(*store, std::nullopt, 2, history::HistoryKind::Dictation), ElementsAre(7, 6));
  // Row 5 holds the question mark but is a dictation, so the kind filter applies on the LIKE path
  // too.
  EXPECT_THAT(ids(*store, "?", 100, history::HistoryKind::EditMode), IsEmpty());
  EXPECT_THAT(ids(*store, std::nullopt, 0), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// Every query form the history page sends (each kind, no query, one to seven letters, two words, a word of a
// kind's name) gives the rows and the order of a plain reference: the listing sorted in full, the words
// looked up in an index of the texts alone.
TEST_F(History, EveryQueryFormGivesTheRowsAndOrderOfAPlainReference) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const std::vector<std::string> words = {
      "meet",   "meeting", "meetings", "memo",   "message",   "the",         "then",
      "there",  "team",    "a",        "about",  "after",     "caf\xC3\xA9", "cafeteria",
      "editor", "edition", "model",    "modest", "dictate",   "dice",        "notes",
      "note",   "budget",  "edit",     "mode",   "dictation", "zebra"};
  store->with_connection([&](core::sqlite::Database& db) {
    ASSERT_TRUE(db.exec("BEGIN;"));
    auto insert = db.prepare(
        "INSERT INTO dictations (created_at, raw_text, cleaned_text, kind) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.ok());
    // A fixed seed gives the same rows on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition, and the upper 16 bits supply the number.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int row = 0; row < 600; ++row) {
      std::string raw;
      // Rarer words further down the list, as in speech.
      for (std::uint32_t w = 0, n = 3 + next(6); w < n; ++w) {
        // The smaller of two draws favours the front of the list.
        raw += (raw.empty() ? "" : " ") + words[std::min(next(words.size()), next(words.size()))];
      }
      // Pairs of rows share a time, and every 40th row has a clock that went back.
      const int second = row % 40 == 39 ? row / 4 : row / 2;
      ASSERT_TRUE(
          insert->bind_text(1, fmt::format("2024-03-01T00:{:02}:{:02}+00:00", second / 60, second % 60)));
      ASSERT_TRUE(insert->bind_text(2, raw));
      ASSERT_TRUE(insert->bind_text(3, "Said: " + raw + "."));
      ASSERT_TRUE(insert->bind_text(4, next(7) == 0 ? "edit_mode" : "dictation"));
      ASSERT_TRUE(insert->step());
      // The statement must be reset before it can be bound for the next row.
      insert->reset();
    }
    ASSERT_TRUE(db.exec("COMMIT;"));
    // This index has no triggers of its own, so it is created and filled after the rows are in. It
    // leaves out the kind, which makes it independent of how the store indexes it.
    ASSERT_TRUE(
        db.exec("CREATE VIRTUAL TABLE reference_fts USING fts5(raw_text, cleaned_text,"
                " content='dictations', content_rowid='id',"
                " tokenize='unicode61 remove_diacritics 2');"
                "INSERT INTO reference_fts(reference_fts) VALUES('rebuild');"));
  });

  // Builds the expected ids with one simple statement. The query is split by the program's own
  // function, so this comparison says nothing about the splitting, which has its own test further
  // down.
  auto reference = [&](const std::optional<std::string>& query, std::uint32_t limit,
                       std::optional<history::HistoryKind> kind) {
    std::vector<std::string> terms;
    if (query) terms = history::fts_query_terms(*query);
    // NOT INDEXED keeps SQLite away from the listing indexes, so the order comes from a real sort.
    std::string sql = "SELECT id FROM dictations NOT INDEXED WHERE 1";
    if (!terms.empty()) sql += " AND id IN (SELECT rowid FROM reference_fts WHERE reference_fts MATCH ?)";
    if (kind) sql += " AND kind = ?";
    // A listing sorts by time and puts the lower id first among equals, while a word search sorts
    // by id alone. With rows 1 and 2 at the same second, a listing gives 1, 2 and a search 2, 1.
    sql += terms.empty() ? " ORDER BY created_at DESC, id ASC LIMIT ?" : " ORDER BY id DESC LIMIT ?";
    return store->with_connection([&](core::sqlite::Database& db) {
      std::vector<std::int64_t> out;
      auto stmt = db.prepare(sql);
      EXPECT_TRUE(stmt.ok()) << sql;
      if (!stmt.ok()) return out;
      // Values are bound in the order of the placeholders: words, kind, limit. The first two are
      // skipped when their clause was left out, so the position is counted and not fixed.
      int index = 1;
      std::string expression;
      for (const std::string& term : terms) expression += (expression.empty() ? "" : " AND ") + term;
      if (!terms.empty()) {
        EXPECT_TRUE(stmt->bind_text(index++, expression));
      }
      if (kind) {
        EXPECT_TRUE(stmt->bind_text(index++, history::history_kind_text(*kind)));
      }
      EXPECT_TRUE(stmt->bind_int64(index, limit));
      while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row.ok());
        if (!row.ok() || !*row) break;
        out.push_back(stmt->column_int64(0).value());
      }
      return out;
    });
  };

  const std::optional<std::string> queries[] = {
      std::nullopt, "m",           "me",   "mee",     "meet", "meeti", "meetin", "meeting", "t",
      "th",         "the",         "ther", "e",       "ed",   "edit",  "mod",    "mode",    "dic",
      "dictation",  "CAF\xC3\x89", "cafe", "the mee", "a b",  "zebra", "q"};
  const std::optional<history::HistoryKind> kinds[] = {std::nullopt, history::HistoryKind::Dictation,
                                                       history::HistoryKind::EditMode};
  testing::LogCapture logs;
  for (const auto& kind : kinds) {
    for (const auto& query : queries) {
      // 200 lets many queries run to their end, and 3 checks that the limit keeps the right rows
      // and not just some of them.
      for (const std::uint32_t limit : {200u, 3u}) {
        SCOPED_TRACE(fmt::format("query {} kind {} limit {}", query.value_or("(none)"),
                                 kind ? history::history_kind_text(*kind) : "(all)", limit));
        const std::vector<std::int64_t> expected = reference(query, limit, kind);
        EXPECT_EQ(ids(*store, query, limit, kind), expected);
      }
    }
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
  // The fixture reaches the cases that matter: a listing cut by the limit, and kind names as typed words.
  EXPECT_EQ(reference(std::nullopt, 200, history::HistoryKind::Dictation).size(), 200u);
  EXPECT_THAT(reference("mode", 200, history::HistoryKind::EditMode), Not(IsEmpty()));
}

TEST_F(History, SearchReturnsAtMost500Rows) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // Inserted past the store by another connection; the triggers stored in the database still index
  // the rows, since the word search below finds them.
  sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 600) "
      "INSERT INTO dictations (created_at, raw_text, cleaned_text) "
      "SELECT printf('2024-01-01T00:%02d:%02d+00:00', x / 60, x % 60), 'row', 'row ' || x FROM n;");
  for (const std::optional<std::string>& query :
       {std::optional<std::string>(), std::optional<std::string>("row")}) {
    auto found = history::search(*store, query, 1000, std::nullopt);
    ASSERT_TRUE(found.ok());
    // 1000 were asked for and 500 come back, rows 600 down to 101, on the listing and on the
    // search path alike.
    ASSERT_EQ(found->size(), 500u);
    EXPECT_EQ(found->front().cleaned_text, "row 600");
    EXPECT_EQ(found->back().cleaned_text, "row 101");
  }
}

TEST_F(History, RowsKeepTheirFieldsThroughInsertUpdateAndGet) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // With the second that `add` puts on top, the row is dated 12:00:01.1234567, which needs nine
  // digits in text.
  clock_.advance(123456700ns);
  const std::int64_t id = add(*store, "", "");
  auto pending = history::get(*store, id);
  ASSERT_TRUE(pending.ok() && pending->has_value());
  // The JSON ends the time in Z, while the column, checked below, holds the same instant with
  // +00:00. Absent values appear as null and are not left out.
  EXPECT_EQ(to_json(**pending).dump(),
            R"({"id":1,"created_at":"2024-06-01T12:00:01.123456700Z","raw_text":"","cleaned_text":"",)"
            R"("audio_path":null,"focused_app_exe":null,"duration_ms":null,"kind":"dictation"})");
  EXPECT_TRUE(store->with_connection([](core::sqlite::Database& db) {
    auto s = db.prepare("SELECT created_at FROM dictations");
    return s.ok() && s->step().value() && s->column_text(0).value() == "2024-06-01T12:00:01.123456700+00:00";
  }));

  clock_.advance(5s);
  ASSERT_TRUE(history::update_transcript(*store, id, "helo", "Hello"));
  ASSERT_TRUE(history::update_transcript(*store, 99, "x", "y"));  // no such row: nothing happens
  auto done = history::get(*store, id);
  ASSERT_TRUE(done.ok() && done->has_value());
  // The clock has moved five seconds, yet an update must leave the creation time alone.
  EXPECT_EQ((*done)->created_at, (*pending)->created_at);
  EXPECT_EQ((*done)->raw_text, "helo");
  EXPECT_EQ((*done)->cleaned_text, "Hello");
  EXPECT_THAT(ids(*store, "Hello"), ElementsAre(id));
  ASSERT_TRUE(history::update_transcript(*store, id, "bye", "Bye"));
  EXPECT_THAT(ids(*store, "Hello"), IsEmpty());  // the index forgot the old texts
  // Empty texts stay texts, even from views without storage.
  ASSERT_TRUE(history::update_transcript(*store, id, std::string_view(), std::string_view()));
  EXPECT_EQ(history::get(*store, id).value().value().raw_text, "");

  history::NewHistoryEntry edit{"make it formal", "Dear Sir", std::nullopt, "mail.exe", 4200, true};
  auto edit_id = history::insert(*store, edit);
  ASSERT_TRUE(edit_id.ok());
  EXPECT_GT(*edit_id, id);
  const nlohmann::ordered_json j = to_json(history::get(*store, *edit_id).value().value());
  EXPECT_EQ(j["kind"], "edit_mode");
  EXPECT_EQ(j["audio_path"], nullptr);
  EXPECT_EQ(j["focused_app_exe"], "mail.exe");
  EXPECT_EQ(j["duration_ms"], 4200);
  // A missing id is no error: the call succeeds with an empty optional.
  EXPECT_FALSE(history::get(*store, 12345).value().has_value());
}

TEST_F(History, StoredValuesAreReadLeniently) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The first row has a space instead of the T, which still parses, and a kind in the wrong case,
  // which does not match and reads as a dictation. The second row's date cannot be parsed and
  // becomes the present time of the clock.
  sql("INSERT INTO dictations (created_at, raw_text, cleaned_text, kind) VALUES"
      " ('2025-03-04 05:06:07Z', 'a', 'a', 'Edit_Mode'),"
      " ('yesterday', 'b', 'b', 'edit_mode');");
  auto spaced = history::get(*store, 1).value().value();
  EXPECT_EQ(core::rfc3339_text(spaced.created_at, "Z"), "2025-03-04T05:06:07Z");
  EXPECT_EQ(spaced.kind, history::HistoryKind::Dictation);
  auto word = history::get(*store, 2).value().value();
  EXPECT_EQ(word.created_at, clock_.utc_now());
  EXPECT_EQ(word.kind, history::HistoryKind::EditMode);

  // A row that cannot be mapped fails the listing instead of shortening it.
  sql("INSERT INTO dictations (created_at, raw_text, cleaned_text) VALUES ('2026-01-01T00:00:00Z', x'07', "
      "'c');");
  // The blob sits in the newest row, so the listing meets it at once; the error names the column
  // and what it found there.
  auto listed = history::search(*store, std::nullopt, 10, std::nullopt);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(), "column 2 (raw_text) holds a blob, not text");
}

TEST_F(History, DeletingAnEntryRemovesItsRowIndexAndRecording) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const fs::path wav = recording("a.wav");
  const std::int64_t id = add(*store, "walrus", "Walrus", false, wav);
  const std::int64_t kept = add(*store, "other", "Other");
  testing::LogCapture logs;
  ASSERT_TRUE(history::delete_entry(*store, id));
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(history::get(*store, id).value().has_value());
  EXPECT_THAT(ids(*store, "walrus"), IsEmpty());
  // Deleting an id that does not exist succeeds, so a repeated request does no harm.
  EXPECT_TRUE(history::delete_entry(*store, 777));
  // A recording removed by hand is passed over silently.
  const std::int64_t gone = add(*store, "x", "x", false, recordings() / "never-there.wav");
  EXPECT_TRUE(history::delete_entry(*store, gone));
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(ids(*store, std::nullopt), ElementsAre(kept));
  // The highest id had been deleted by then. Counting on from it, instead of from the highest id
  // still present, keeps an old id from naming a new entry.
  EXPECT_GT(add(*store, "new", "New"), gone);  // ids are never given out again
}

TEST_F(History, OnlyFilesInsideTheRecordingsFolderAreRemoved) {
  const fs::path outside = home_.path() / "config" / "precious.txt";
  testing::write_file(outside, "keep me");
  const fs::path inside = recording("in.wav");
  fs::create_directories(recordings() / "folder.wav");
  // The link lies inside the folder but leads to a file outside it.
  fs::create_symlink(outside, recordings() / "link.wav");
  testing::LogCapture logs;
  // Five of the eight paths cause a warning: the outside file, the same file reached through "..",
  // the link, the folder named like a recording and the recordings folder itself. The empty and
  // the blank path are skipped silently, and in.wav is removed.
  history::remove_recordings({outside.string(), (recordings() / ".." / "config" / "precious.txt").string(),
                              (recordings() / "link.wav").string(), (recordings() / "folder.wav").string(),
                              recordings().string(), "", "   ", inside.string()});
  EXPECT_EQ(testing::read_file(outside), "keep me");
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::is_directory(recordings() / "folder.wav"));
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_TRUE(logs.contains("WARN not removing recording " + outside.string()));
  EXPECT_TRUE(logs.contains("WARN not removing recording " + (recordings() / "link.wav").string()));
  // The colon matters: without it the warning about link.wav, whose path begins with the same
  // folder, would satisfy this check.
  EXPECT_TRUE(logs.contains("WARN not removing recording " + recordings().string() + ":"));
  // This path is inside the folder and passes that test, so the refusal comes from the system,
  // which does not unlink a directory.
  EXPECT_TRUE(logs.contains("WARN couldn't remove recording " + (recordings() / "folder.wav").string() +
                            ": Is a directory (os error 21)"));
  EXPECT_EQ(logs.lines().size(), 5u);
}

TEST_F(History, PurgeDeletesEveryRowAndRecordingAndKeepsCountingIds) {
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(history::purge(*store));  // empty history
  const fs::path a = recording("a.wav");
  const fs::path outside = home_.path() / "elsewhere.wav";
  testing::write_file(outside, "RIFF");
  add(*store, "one", "One", false, a);
  // Once the first row's file is removed, the second row points to nothing, which is passed over
  // without a warning.
  add(*store, "two", "Two", false, a);  // the same file twice
  add(*store, "three", "Three");
  add(*store, "four", "Four", false, recordings() / "removed-by-hand.wav");
  const std::int64_t last = add(*store, "five", "Five", false, outside);
  testing::LogCapture logs;
  ASSERT_TRUE(history::purge(*store));
  EXPECT_THAT(ids(*store, std::nullopt), IsEmpty());
  EXPECT_THAT(ids(*store, "one"), IsEmpty());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(logs.lines().size(), 1u);  // the refusal to touch the file outside
  EXPECT_GT(add(*store, "six", "Six"), last);
}

TEST_F(History, PurgeRemovesEveryRecordingAlsoThoseNoRowNames) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const fs::path named = recording("20240101-000000-000.wav");
  add(*store, "one", "One", false, named);
  const fs::path unswept = recording("20240101-000001-000.wav");  // left by a killed run, not yet a day old
  const fs::path orphaned = recordings() / "orphaned" / "20230101-000000-000.wav";
  testing::write_file(orphaned, "RIFF");
  const fs::path other = recording("notes.txt");
  // A capture of this process still writing into its file: its row comes after the purge.
  const fs::path capturing = recording("20240101-000002-000.wav");
  // The open descriptor is what sets this file apart from the unswept one, which has the same form
  // of name and is just as new. It stays open until the test ends, so the purge finds it in use.
  const core::UniqueFd writer(::open(capturing.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());

  ASSERT_TRUE(history::purge(*store));
  for (const fs::path& p : {named, unswept, orphaned}) EXPECT_FALSE(fs::exists(p)) << p;
  // The subfolder goes too once its recording has been removed.
  EXPECT_FALSE(fs::exists(recordings() / "orphaned"));
  EXPECT_TRUE(fs::exists(capturing));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(History, PurgeThatCannotReadThePathsDeletesNothing) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const fs::path a = recording("a.wav");
  add(*store, "one", "One", false, a);
  store->with_connection([](core::sqlite::Database& db) {
    // Reading the paths is the purge's first need: once the rows are gone, nothing would tell
    // which files belonged to them. A failure here must therefore stop it before the first
    // deletion.
    db.set_authorizer([](int action, const char*, const char* column, const char*, const char*) {
      return action == SQLITE_READ && column != nullptr && std::string_view(column) == "audio_path"
                 ? SQLITE_DENY
                 : SQLITE_OK;
    });
  });
  auto purged = history::purge(*store);
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error().to_string(), "access to dictations.audio_path is prohibited");
  // Lifted again because listing the entries reads the same column.
  store->with_connection([](core::sqlite::Database& db) { db.set_authorizer({}); });
  EXPECT_THAT(ids(*store, std::nullopt), ElementsAre(1));
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(History, AFailedCompactionIsReportedAfterRowsAndRecordingsAreGone) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const fs::path a = recording("a.wav");
  add(*store, "one", "One", false, a);
  // A statement left running on the connection makes VACUUM refuse.
  auto running = store->with_connection([](core::sqlite::Database& db) {
    auto s = db.prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n");
    EXPECT_TRUE(s.ok() && s->step().value());
    return std::move(s).value();
  });
  auto purged = history::purge(*store);
  ASSERT_FALSE(purged.ok());
  // The message says that the deletion itself succeeded, so the caller does not take the entries
  // for still present.
  EXPECT_EQ(purged.error().to_string(),
            "history entries and recordings deleted, but compacting the database failed: cannot VACUUM - SQL "
            "statements in progress");
  EXPECT_THAT(ids(*store, std::nullopt), IsEmpty());
  EXPECT_FALSE(fs::exists(a));
}

// What another local user could read from the files: the database and its journals, concatenated.
std::string files_of(const fs::path& db) {
  std::string bytes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The log and its index may be absent, for instance after the last connection has closed.
    if (fs::exists(db.string() + suffix)) bytes += testing::read_file(db.string() + suffix);
  }
  return bytes;
}

TEST_F(History, DeletedAndPurgedWordsDoNotStayInTheFiles) {
  auto store = open_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 50; ++i) add(*store, fmt::format("filler {} words", i), fmt::format("Filler {}.", i));
  const std::int64_t secret = add(*store, "the invoice for quokkaplex", "The invoice for Quokkaplex.");
  add(*store, "remember wombatrix", "Remember Wombatrix.");
  ASSERT_TRUE(history::delete_entry(*store, secret));
  // The words leave the index after the delete has returned, so reading the files without this
  // wait would race with the scrub.
  store->wait_scrubbed();
  std::string bytes = files_of(db_path());
  // The first letter is left out because it is a capital in the cleaned text and small in the raw
  // text and the index.
  EXPECT_EQ(bytes.find("uokkaplex"), std::string::npos);
  EXPECT_NE(bytes.find("Wombatrix"), std::string::npos);  // the kept row is where the test looks

  ASSERT_TRUE(history::purge(*store));
  // A purge needs no wait: when it returns, the old words must be gone from all three files.
  bytes = files_of(db_path());
  EXPECT_EQ(bytes.find("ombatrix"), std::string::npos);
  EXPECT_EQ(bytes.find("Filler 7"), std::string::npos);
  EXPECT_THAT(ids(*store, "filler"), IsEmpty());
}

// A scrub cut short by the end of the process is done at the next open.
TEST_F(History, AScrubLeftUnfinishedIsDoneAtTheNextOpen) {
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (int i = 0; i < 20; ++i) add(*store, fmt::format("filler {}", i), fmt::format("Filler {}.", i));
    const std::int64_t secret = add(*store, "the invoice for quokkaplex", "The invoice for Quokkaplex.");
    // The row deleted as a killed run left it: gone from the table, its words still in the index, and the
    // index's own merging held off while the scrub ran.
    store->with_connection([secret](core::sqlite::Database& db) {
      // The trigger only records the deletion in the index; the older index pages keep the words
      // until they are merged.
      EXPECT_TRUE(db.exec(fmt::format("DELETE FROM dictations WHERE id = {};", secret)));
      EXPECT_TRUE(db.exec("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('automerge', 0);"));
    });
  }
  // Confirms that the word is still there, since the later check would otherwise pass without a
  // scrub.
  EXPECT_NE(files_of(db_path()).find("uokkaplex"), std::string::npos);
  // The mark of an unfinished scrub. Its presence makes the next open do the work, and it has to
  // be gone afterwards.
  testing::write_file(home_.path() / "history.db-scrub", "");
  auto store = open_store();
  ASSERT_TRUE(store);
  store->wait_scrubbed();
  EXPECT_EQ(files_of(db_path()).find("uokkaplex"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / "history.db-scrub"));
  EXPECT_THAT(ids(*store, "filler"), ::testing::SizeIs(20));
  store->with_connection([](core::sqlite::Database& db) {
    auto automerge = db.prepare("SELECT v FROM dictations_fts_config WHERE k = 'automerge'");
    ASSERT_TRUE(automerge.ok() && automerge->step().value());
    // 4 is the FTS5 default. Left at 0, as the interrupted scrub had it, the index would never
    // again merge by itself.
    EXPECT_EQ(automerge->column_int64(0).value(), 4);
  });
}

// A delete answers once its row is gone; scrubbing its words out of the index runs after it in short steps,
// and a dictation's write that comes during the scrub is let in at the next step, not after the last.
TEST_F(History, ADeleteAnswersBeforeItsScrubAndAWriteGoesInBetweenTheScrubsSteps) {
  // Shared between the test and whichever thread runs a statement. It is declared before the store
  // and so outlives it, because the scrub may still call the hook while the store closes.
  struct Trace {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> statements;
    int merges = 0;
    bool held = false;  // the second merge step is waiting for `release`
    bool release = false;
  } trace;
  auto store = open_traced_store([&trace](std::string_view sql) {
    std::unique_lock lock(trace.mutex);
    trace.statements.emplace_back(sql);
    // The count passes 2 once, so the scrub is held a single time.
    if (sql.find("'merge'") != std::string_view::npos && ++trace.merges == 2) {
      trace.held = true;
      trace.changed.notify_all();
      // Waiting here releases the trace's mutex but not the store's connection, which this thread
      // holds in the middle of its statement. Other users of the store queue up behind it.
      trace.changed.wait(lock, [&] { return trace.release; });
    }
  });
  ASSERT_TRUE(store);
  // Enough rows that merging the index takes several steps.
  store->with_connection([](core::sqlite::Database& db) {
    EXPECT_TRUE(db.exec("BEGIN;"));
    for (int i = 0; i < 3000; ++i) {
      EXPECT_TRUE(
          db.exec(fmt::format("INSERT INTO dictations (created_at, raw_text, cleaned_text) VALUES ('2024', "
                              "'row {0} w{1} x{2} y{3}', "
                              "'Row {0} w{1} x{2} y{3}.');",
                              i, i % 97, i % 89, i % 83)));
    }
    EXPECT_TRUE(db.exec("COMMIT;"));
  });
  const std::int64_t victim = add(*store, "the invoice for quokkaplex", "The invoice for Quokkaplex.");

  // If the delete ran the scrub itself, it would hang in the hook at the second merge, since
  // `release` is set further down on this same thread.
  ASSERT_TRUE(history::delete_entry(*store, victim));
  {
    std::unique_lock lock(trace.mutex);
    ASSERT_TRUE(trace.changed.wait_for(lock, 60s, [&] { return trace.held; }))
        << "the scrub never took a second step";
  }
  // More writes follow while the scrub goes on: they add index segments beside the merge under way.
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) add(*store, fmt::format("dictation {}", i), fmt::format("Dictation {}.", i));
  });
  // The writer must be waiting for the connection before the scrub goes on. Released earlier, the
  // scrub could take its next step first, and the test would depend on scheduling.
  ASSERT_TRUE(store->wait_for_lock_waiters(1));
  {
    std::lock_guard lock(trace.mutex);
    trace.release = true;
  }
  trace.changed.notify_all();
  writer.join();
  store->wait_scrubbed();

  std::lock_guard lock(trace.mutex);
  auto is_merge = [](const std::string& s) { return s.find("'merge'") != std::string::npos; };
  const auto first_merge = std::find_if(trace.statements.begin(), trace.statements.end(), is_merge);
  ASSERT_NE(first_merge, trace.statements.end());
  const auto second_merge = std::find_if(std::next(first_merge), trace.statements.end(), is_merge);
  ASSERT_NE(second_merge, trace.statements.end());
  // The write comes after the step it waited for and before the scrub's next statement of its own.
  auto is_scrub = [&](const std::string& s) {
    return is_merge(s) || s.find("wal_checkpoint") != std::string::npos;
  };
  // The stretch between the held merge and the scrub's next merge or checkpoint must contain the
  // insert. A scrub that kept the connection for all its steps would leave that stretch without
  // one.
  const auto next_scrub = std::find_if(std::next(second_merge), trace.statements.end(), is_scrub);
  ASSERT_NE(next_scrub, trace.statements.end());
  EXPECT_TRUE(std::any_of(std::next(second_merge), next_scrub, [](const std::string& s) {
    return s.starts_with("INSERT INTO dictations (created_at");
  }));
  EXPECT_EQ(files_of(db_path()).find("uokkaplex"), std::string::npos);
}

// The scrub's merge rewrites the whole index. A dictation's write that comes while it runs writes its own
// rows and nothing of the merge: the index would otherwise have it carry the merge on by a unit of 64 pages
// for each of its levels, hundreds of milliseconds at 100,000 rows.
TEST_F(History, AWriteDuringAScrubLeavesTheMergeToTheScrub) {
  struct Trace {
    std::mutex mutex;
    std::thread::id writer;
    int pages = 0;   // index pages the writer's thread wrote since it last looked
    int merges = 0;  // the scrub's merge statements so far
  } trace;
  // FTS5 stores one index page with each run of the statement matched by "_data'(id, block)", so
  // counting its starts counts the pages. The thread id separates the writer's pages from the
  // scrub's.
  auto store = open_traced_store([&trace](std::string_view sql) {
    std::lock_guard lock(trace.mutex);
    if (sql.find("'merge'") != std::string_view::npos) ++trace.merges;
    if (sql.find("_data'(id, block)") != std::string_view::npos &&
        std::this_thread::get_id() == trace.writer) {
      ++trace.pages;
    }
  });
  ASSERT_TRUE(store);
  store->with_connection([](core::sqlite::Database& db) {
    // Small index pages, so that a short index takes many merge steps and each write fills several pages;
    // level 0 is never merged in one go while the writes below come in.
    EXPECT_TRUE(db.exec("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('pgsz', 64);"));
    // Raises the number of segments on one level that would force an immediate merge inside a
    // write.
    EXPECT_TRUE(db.exec("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('crisismerge', 100);"));
    EXPECT_TRUE(db.exec("BEGIN;"));
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(
          db.exec(fmt::format("INSERT INTO dictations (created_at, raw_text, cleaned_text) VALUES "
                              "('2024', 'row {0} w{1} x{2}', 'Row {0} w{1} x{2}.');",
                              i, i % 97, i % 89)));
    }
    EXPECT_TRUE(db.exec("COMMIT;"));
  });
  const std::int64_t victim = add(*store, "the invoice for quokkaplex", "The invoice for Quokkaplex.");

  // A write's page count with the merge total before and after it, which later shows whether the
  // scrub was under way.
  struct Write {
    int pages;
    int merges_before;
    int merges_after;
  };
  std::vector<Write> writes;
  {
    std::lock_guard lock(trace.mutex);
    // Set after the rows are in, so the pages of that setup are not counted.
    trace.writer = std::this_thread::get_id();
  }
  // Starts the scrub that the 60 writes below compete with for the connection.
  ASSERT_TRUE(history::delete_entry(*store, victim));
  for (int i = 0; i < 60; ++i) {
    int before = 0;
    {
      std::lock_guard lock(trace.mutex);
      before = trace.merges;
      trace.pages = 0;
    }
    add(*store, fmt::format("dictation {} about {}", i, i * 7),
        fmt::format("Dictation {} about {}.", i, i * 7));
    std::lock_guard lock(trace.mutex);
    writes.push_back({trace.pages, before, trace.merges});
  }
  store->wait_scrubbed();

  std::lock_guard lock(trace.mutex);
  int during = 0;
  for (const Write& w : writes) {
    // A write the scrub's merge statements came before and after.
    if (w.merges_before == 0 || w.merges_after == trace.merges) continue;
    ++during;
    // One merge unit is 64 pages, so a smaller count shows that the write carried none of the
    // merge.
    EXPECT_LT(w.pages, 64) << "a write during the scrub wrote " << w.pages << " index pages";
  }
  // Without enough writes inside the scrub, the limit above would hold for lack of samples.
  EXPECT_GE(during, 10) << "too few writes came during the scrub to show anything";
  EXPECT_EQ(files_of(db_path()).find("uokkaplex"), std::string::npos);
}

TEST_F(History, TheDatabaseAndItsJournalsAreTheOwnersAlone) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the nine permission bits and drops the file type.
    return st.st_mode & 0777;
  };
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    add(*store, "one", "One");
    // Checked while the store is open, because the two journals exist then.
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode(db_path().string() + suffix), 0600u) << suffix;
  }
  // Files an earlier build left readable are closed at the next open.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The journals are usually removed at the last close, so only the files still present are
    // changed.
    if (fs::exists(db_path().string() + suffix)) ::chmod((db_path().string() + suffix).c_str(), 0644);
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  add(*store, "two", "Two");
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(mode(db_path().string() + suffix), 0600u) << suffix;
}

TEST_F(History, FullTextSearchWalksTheIndexNewestFirstAndStopsAtTheLimit) {
  auto store = open_store();
  ASSERT_TRUE(store);
  for (int i = 0; i < 30; ++i) add(*store, "common word", "Common word.", i % 3 == 0);
  // Ids run from 1 while i starts at 0, so the edits, where i is divisible by 3, are 1, 4 and so
  // on up to 28. That makes 28, 25 and 22 the newest three.
  EXPECT_THAT(ids(*store, "common", 4), ElementsAre(30, 29, 28, 27));
  EXPECT_THAT(ids(*store, "comm wor", 3, history::HistoryKind::EditMode), ElementsAre(28, 25, 22));
  auto plan = [&](const std::string& sql) {
    return store->with_connection([&sql](core::sqlite::Database& db) {
      std::string details;
      auto stmt = db.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(stmt.ok());
      while (stmt.ok()) {
        auto row = stmt->step();
        if (!row.ok() || !*row) break;
        // Column 3 of a query plan row is its description.
        auto detail = stmt->column_text(3);
        if (detail.ok()) details += *detail + "\n";
      }
      return details;
    });
  };
  // The order comes from the indexes themselves: no sorting step after collecting every match or every row
  // of a kind.
  for (const auto& kind :
       {std::optional<history::HistoryKind>(), std::optional(history::HistoryKind::EditMode)}) {
    // The statement differs between an index that holds the kind and an older one that does not;
    // neither may need a sort.
    for (const bool index_has_kind : {true, false}) {
      const std::string full_text =
          plan(history::full_text_statement({"\"common\"*"}, kind, 200, index_has_kind).sql);
      // SQLite names a temporary B-tree in the plan when it has to sort, which would mean reading
      // every match before the first row comes out.
      EXPECT_EQ(full_text.find("TEMP B-TREE"), std::string::npos) << full_text;
    }
    const std::string listing = plan(history::listing_statement(std::nullopt, kind, 200).sql);
    EXPECT_EQ(listing.find("TEMP B-TREE"), std::string::npos) << listing;
  }
}

TEST_F(History, RecordingsNoRowNamesAreMovedAsideAfterADay) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const auto days_ago = [](const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  const fs::path lost = recording("20240101-000000-000.wav");
  const fs::path kept = recording("20240101-000001-000.wav");
  const fs::path fresh = recording("20240101-000002-000.wav");  // a capture may still be writing it
  const fs::path clash = recording("20240101-000003-000.wav");
  const fs::path other = recording("notes.txt");
  // The target name is already taken, so the file of the same name must stay where it is and not
  // overwrite this one.
  testing::write_file(recordings() / "orphaned" / clash.filename(), "kept from before");
  // All but `fresh` are made two days old, so age alone protects that one.
  for (const fs::path& p : {lost, kept, clash, other}) days_ago(p, 2);
  // A row names its file by the path of the day; the name is what counts.
  add(*store, "kept", "Kept", false, fs::path("/elsewhere/recordings") / kept.filename());

  testing::LogCapture logs;
  // One of five is moved. `kept` is named by a row, `fresh` is too new, `clash` finds its target
  // taken, and notes.txt does not have a recording's name.
  EXPECT_EQ(history::move_orphaned_recordings(*store, std::chrono::system_clock::now()), 1u);
  EXPECT_EQ(testing::read_file(recordings() / "orphaned" / lost.filename()), "RIFF");
  EXPECT_FALSE(fs::exists(lost));
  for (const fs::path& p : {kept, fresh, clash, other}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(testing::read_file(recordings() / "orphaned" / clash.filename()), "kept from before");
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("INFO history: moved 1 recording that no history entry names into " +
                            (recordings() / "orphaned").string()));

  testing::LogCapture again;
  // `clash` is still old and unnamed, but it is neither counted nor logged again.
  EXPECT_EQ(history::move_orphaned_recordings(*store, std::chrono::system_clock::now()), 0u);
  EXPECT_THAT(again.lines(), IsEmpty());
}

TEST_F(History, CommitsDoNotWaitForTheDiskYetAKilledProgramLosesNoRow) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const auto pragma = [&](const char* query) {
    return store->with_connection([&](core::sqlite::Database& db) -> std::string {
      auto stmt = db.prepare(query);
      if (!stmt) return "unread";
      auto row = stmt->step();
      if (!row || !*row) return "unread";
      auto text = stmt->column_text(0);
      return text ? *text : "unread";
    });
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  // In WAL mode this level does not sync at each commit. A committed row has been handed to the
  // system, so it survives the end of the process, though a power cut may still cost the latest
  // ones.
  EXPECT_EQ(pragma("SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous"), "1");  // NORMAL

  // The row is committed, the store still open, and the program killed before anything is closed.
  const pid_t child = ::fork();
  // The child ends by a signal right after the insert, so no destructor runs and nothing is
  // flushed or closed in an orderly way.
  if (child == 0) {
    add(*store, "kept", "Kept");
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure that the child died by the signal and did not leave some other way.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The parent's own connection goes first, so the reopened store has to find the row in the
  // files.
  store.reset();
  auto again = open_store();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(*again, "kept").size(), 1u);
}

TEST(HistoryQueryTerms, CutsTheQueryIntoRunsOfLettersAndDigits) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  // Each run of letters and digits becomes a quoted word with a star, which FTS5 reads as a prefix
  // search. The quotes turn words such as OR and NOT into plain text. The apostrophe and the
  // underscore both split, and the half sign and the Roman numeral count as numbers and stay
  // together.
  for (const Case& c : std::vector<Case>{
           {"hello, world", {"\"hello\"*", "\"world\"*"}},
           {"don't snake_case-x", {"\"don\"*", "\"t\"*", "\"snake\"*", "\"case\"*", "\"x\"*"}},
           {"50%", {"\"50\"*"}},
           {"?!  ", {}},
           {"a\"b*c", {"\"a\"*", "\"b\"*", "\"c\"*"}},
           {"\xC3\x9C"
            "ber-\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
            {"\"\xC3\x9C"
             "ber\"*",
             "\"\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\"*"}},
           {"\xC2\xBD\xE2\x85\xAB", {"\"\xC2\xBD\xE2\x85\xAB\"*"}},
       }) {
    EXPECT_EQ(history::fts_query_terms(c.query), c.terms) << c.query;
  }
}

TEST(HistoryHotwords, TakesTrimmedReplacementsElsePatternsUpToFifty) {
  EXPECT_EQ(history::build_hotwords({}), std::nullopt);
  // Entries blank on both sides give nothing, and if none is left the result is nothing at all,
  // not an empty text.
  EXPECT_EQ(history::build_hotwords({{" ", "\t", true}, {"", "", false}}), std::nullopt);
  // The replacement is used if it has more than blanks, else the pattern, so " postgres " stands
  // in for its blank replacement. The flag makes no difference here, repeated entries are kept,
  // and a line break inside an entry stays.
  EXPECT_EQ(history::build_hotwords({{"cube", "  Kubernetes ", true},
                                     {" postgres ", " ", false},
                                     {"x", "two words", true},
                                     {"x", "two words", true},
                                     {"y", "line\nbreak", true}}),
            "Kubernetes\npostgres\ntwo words\ntwo words\nline\nbreak");
  // The three blank entries in front must not use up places: w0 to w49 are fifty entries, joined
  // by 49 line breaks.
  std::vector<settings::DictionaryEntry> many(3, settings::DictionaryEntry{"", " ", true});
  for (int i = 0; i < 60; ++i) many.push_back({"w" + std::to_string(i), "", true});
  const std::string text = history::build_hotwords(many).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  EXPECT_TRUE(text.starts_with("w0\nw1\n"));
  EXPECT_TRUE(text.ends_with("\nw49"));
}

TEST(HistoryEvent, AsksTheWindowsToReload) {
  testing::RecordingEventSink sink;
  history::emit_history_changed(sink);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "history://changed");
  EXPECT_EQ(sink.events()[0].payload.dump(), "{}");

  testing::LogCapture logs;
  sink.fail_with("window gone");
  // A sink that fails leaves a trace line and nothing for the caller to handle, since the history
  // itself has already changed.
  history::emit_history_changed(sink);
  EXPECT_TRUE(logs.contains("TRACE history-changed emit failed: window gone"));
}

}  // namespace
}  // namespace murmelo
