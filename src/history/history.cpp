#include "history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/unicode.h"
#include "settings/data_dir.h"

namespace murmelo::history {

namespace fs = std::filesystem;

std::string_view history_kind_text(HistoryKind kind) {
  return kind == HistoryKind::EditMode ? "edit_mode" : "dictation";
}

nlohmann::ordered_json to_json(const HistoryEntry& entry) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["created_at"] = core::rfc3339_text(entry.created_at, "Z");
  j["raw_text"] = entry.raw_text;
  j["cleaned_text"] = entry.cleaned_text;
  j["audio_path"] = optional(entry.audio_path);
  j["focused_app_exe"] = optional(entry.focused_app_exe);
  j["duration_ms"] = optional(entry.duration_ms);
  j["kind"] = history_kind_text(entry.kind);
  return j;
}

namespace {

constexpr int kOpenAttempts = 3;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(250);
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxHotwords = 50;

constexpr char kBaseSchema[] = R"(
CREATE TABLE IF NOT EXISTS dictations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    raw_text TEXT NOT NULL,
    cleaned_text TEXT NOT NULL,
    audio_path TEXT,
    focused_app_exe TEXT,
    duration_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_dictations_created_at
    ON dictations(created_at DESC);
)";

constexpr char kKindMigration[] = R"(
ALTER TABLE dictations
    ADD COLUMN kind TEXT NOT NULL DEFAULT 'dictation';
CREATE INDEX IF NOT EXISTS idx_dictations_kind ON dictations(kind);
)";

// Serves one kind's newest rows without sorting them all: the page lists 200 of 100,000 at a time. Equal
// times come out in id order, as the listing of both kinds gives them.
constexpr char kKindListingIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_dictations_kind_created_at ON dictations(kind, created_at DESC);";

// The kind is indexed beside the texts so that the rare kind's matches are found by walking both lists
// together, not by reading every match of the words; searches name the text columns, so a word never
// matches a kind. The prefix lists of one to three letters answer the first keystrokes with one list each
// instead of merging the lists of every word that starts so.
constexpr char kFullTextSchema[] = R"(
CREATE VIRTUAL TABLE IF NOT EXISTS dictations_fts USING fts5(
    raw_text,
    cleaned_text,
    kind,
    content='dictations',
    content_rowid='id',
    tokenize='unicode61 remove_diacritics 2',
    prefix='1 2 3'
);
CREATE TRIGGER IF NOT EXISTS dictations_ai AFTER INSERT ON dictations BEGIN
    INSERT INTO dictations_fts(rowid, raw_text, cleaned_text, kind)
    VALUES (new.id, new.raw_text, new.cleaned_text, new.kind);
END;
CREATE TRIGGER IF NOT EXISTS dictations_ad AFTER DELETE ON dictations BEGIN
    INSERT INTO dictations_fts(dictations_fts, rowid, raw_text, cleaned_text, kind)
    VALUES ('delete', old.id, old.raw_text, old.cleaned_text, old.kind);
END;
CREATE TRIGGER IF NOT EXISTS dictations_au AFTER UPDATE ON dictations BEGIN
    INSERT INTO dictations_fts(dictations_fts, rowid, raw_text, cleaned_text, kind)
    VALUES ('delete', old.id, old.raw_text, old.cleaned_text, old.kind);
    INSERT INTO dictations_fts(rowid, raw_text, cleaned_text, kind)
    VALUES (new.id, new.raw_text, new.cleaned_text, new.kind);
END;
)";

// An index of the texts alone, as earlier builds made it, goes with its triggers before the one above is
// made and filled in the same step.
constexpr char kDropTextOnlyIndex[] = R"(
DROP TRIGGER IF EXISTS dictations_ai;
DROP TRIGGER IF EXISTS dictations_ad;
DROP TRIGGER IF EXISTS dictations_au;
DROP TABLE dictations_fts;
)";

constexpr char kSelectColumns[] =
    "SELECT id, created_at, raw_text, cleaned_text, audio_path,"
    " focused_app_exe, duration_ms, kind FROM dictations";

core::Result<HistoryEntry> row_to_entry(const core::sqlite::Statement& row, core::Clock& clock) {
  HistoryEntry entry;
  MURMELO_TRY_ASSIGN(const std::string created_at, row.column_text(1));
  // A stored time that does not parse reads as the time of reading.
  const std::optional<core::UtcTime> parsed = core::parse_rfc3339(created_at);
  entry.created_at = parsed ? *parsed : core::UtcTime(clock.utc_now());
  auto kind = row.column_text(7);
  entry.kind = kind && *kind == "edit_mode" ? HistoryKind::EditMode : HistoryKind::Dictation;
  MURMELO_TRY_ASSIGN(entry.id, row.column_int64(0));
  MURMELO_TRY_ASSIGN(entry.raw_text, row.column_text(2));
  MURMELO_TRY_ASSIGN(entry.cleaned_text, row.column_text(3));
  MURMELO_TRY_ASSIGN(entry.audio_path, row.column_optional_text(4));
  MURMELO_TRY_ASSIGN(entry.focused_app_exe, row.column_optional_text(5));
  MURMELO_TRY_ASSIGN(entry.duration_ms, row.column_optional_int64(6));
  return entry;
}

core::Result<std::vector<HistoryEntry>> collect_entries(core::sqlite::Statement& stmt, core::Clock& clock) {
  std::vector<HistoryEntry> entries;
  while (true) {
    MURMELO_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return entries;
    MURMELO_TRY_ASSIGN(HistoryEntry entry, row_to_entry(stmt, clock));
    entries.push_back(std::move(entry));
  }
}

bool has_kind_column(core::sqlite::Statement& table_info) {
  while (true) {
    auto row = table_info.step();
    if (!row || !*row) return false;  // a stepping error ends the scan
    auto name = table_info.column_text(1);
    if (name && *name == "kind") return true;
  }
}

// One upgrade step as one transaction: a step that fails, or a process killed in the middle of it, leaves
// the database as it was before the step, so the next open runs the whole step again.
class UpgradeStep {
 public:
  static core::Result<UpgradeStep> begin(core::sqlite::Database& db) {
    MURMELO_TRY_STATUS(db.exec("BEGIN IMMEDIATE;"));
    return UpgradeStep(db);
  }
  UpgradeStep(UpgradeStep&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  UpgradeStep& operator=(UpgradeStep&&) = delete;
  ~UpgradeStep() {
    if (db_ != nullptr) static_cast<void>(db_->exec("ROLLBACK;"));
  }

  core::Status commit() {
    core::sqlite::Database* db = std::exchange(db_, nullptr);
    if (core::Status committed = db->exec("COMMIT;"); !committed) {
      static_cast<void>(db->exec("ROLLBACK;"));
      return committed;
    }
    return {};
  }

 private:
  explicit UpgradeStep(core::sqlite::Database& db) : db_(&db) {}
  core::sqlite::Database* db_;
};

core::Status run_upgrade_step(core::sqlite::Database& db, std::string_view sql) {
  MURMELO_TRY_ASSIGN(UpgradeStep step, UpgradeStep::begin(db));
  MURMELO_TRY_STATUS(db.exec(sql));
  return step.commit();
}

// Runs the full-text schema and, when the table is new or of the texts alone, (re)indexes the rows already
// there. Replacing the index, creating it and filling it are one step: an index is never left behind empty
// over existing rows, and a step cut short leaves the old index working.
void ensure_full_text_index(core::sqlite::Database& db) {
  auto unavailable = [](const core::Error& error) {
    core::log::warn(
        kLogTarget,
        fmt::format("history: full-text index unavailable ({}) \xE2\x80\x94 search falls back to LIKE",
                    error.to_string()));
  };
  const bool had_index = fts_available(db);
  const bool replacing = had_index && !fts_indexes_kind(db);
  auto step = UpgradeStep::begin(db);
  if (!step) return unavailable(step.error());
  if (replacing) {
    if (auto dropped = db.exec(kDropTextOnlyIndex); !dropped) {
      core::log::warn(kLogTarget,
                      fmt::format("history: search index upgrade failed ({})", dropped.error().to_string()));
      return;  // rolled back: the old index still serves
    }
  }
  if (auto created = db.exec(kFullTextSchema); !created) {
    if (replacing) {
      core::log::warn(kLogTarget,
                      fmt::format("history: search index upgrade failed ({})", created.error().to_string()));
      return;
    }
    return unavailable(created.error());
  }
  std::int64_t count = 0;
  if (!had_index || replacing) {
    if (auto stmt = db.prepare("SELECT count(*) FROM dictations"); stmt) {
      if (auto row = stmt->step(); row && *row) {
        if (auto n = stmt->column_int64(0); n) count = *n;
      }
    }
    if (auto rebuilt = db.exec("INSERT INTO dictations_fts(dictations_fts) VALUES('rebuild');"); !rebuilt) {
      core::log::warn(kLogTarget,
                      fmt::format("history: search index rebuild failed ({})", rebuilt.error().to_string()));
      return;  // rolled back: search uses the old index, or LIKE, until the next open builds it
    }
  }
  if (auto committed = step->commit(); !committed) {
    if (had_index && !replacing) return unavailable(committed.error());
    core::log::warn(kLogTarget,
                    fmt::format("history: search index rebuild failed ({})", committed.error().to_string()));
    return;
  }
  if (replacing) {
    core::log::info(kLogTarget, fmt::format("history: search index upgraded over {} entries", count));
  } else if (count > 0) {
    core::log::info(kLogTarget, fmt::format("history: search index built over {} entries", count));
  }
}

// The listing index, made once the kind column exists; without it listings only take longer.
void ensure_listing_index(core::sqlite::Database& db) {
  if (core::Status made = db.exec(kKindListingIndex); !made) {
    core::log::warn(kLogTarget,
                    fmt::format("history: kind listing index not made ({})", made.error().to_string()));
  }
}

core::Result<core::sqlite::Database> open_with_retries(const fs::path& path, const OpenOptions& options) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  std::optional<core::Error> last_error;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    auto db = core::sqlite::Database::open(path, kFlags);
    if (db) return std::move(db).value();
    core::log::warn(kLogTarget,
                    fmt::format("history open attempt {} failed: {}", attempt, db.error().to_string()));
    last_error = std::move(db).error();
    if (attempt < kOpenAttempts) options.clock->sleep_for(kOpenRetryPause);
  }
  return std::move(*last_error).context("history open");
}

// Reads the one row the pragma answers: whether the journal is now in WAL mode (a file system without shared
// memory keeps the old one). The statement is finished before returning: left open, it would keep a write
// transaction running through the whole schema set-up.
core::Result<bool> enable_wal(core::sqlite::Database& db) {
  MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt, db.prepare("PRAGMA journal_mode=WAL"));
  MURMELO_TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return core::Error("the journal mode query gave no row");
  MURMELO_TRY_ASSIGN(const std::string mode, stmt.column_text(0));
  return mode == "wal";
}

// The history holds every dictated word: the database is its owner's to read only. SQLite gives the
// journal files it makes (-wal, -shm) the database file's mode, so the file is made before SQLite opens
// it, and files an earlier build left open to others are closed.
void make_private(const fs::path& db_path) {
  const core::UniqueFd created(::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path path = db_path.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::chmod(path.c_str(), st.st_mode & 0700);
    }
  }
}

// After rows are deleted their words must not stay readable in the files: deleted cells are zeroed
// (secure_delete, set at open), the full-text index's segments are merged so deleted entries drop out,
// and the write-ahead log, which still holds the pages as they were, is emptied. A purge does it all at
// once and rebuilds the file, which shrinks it as well.
core::Status scrub_purged(core::sqlite::Database& db) {
  if (fts_available(db)) {
    MURMELO_TRY_STATUS(db.exec("INSERT INTO dictations_fts(dictations_fts) VALUES('optimize');"));
  }
  MURMELO_TRY_STATUS(db.exec("VACUUM;"));
  return db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Index pages one scrub step writes: merging the whole index at once rewrites all of it (hundreds of
// milliseconds at 100,000 rows), which a dictation's write would wait for; a step of this size takes a few.
constexpr int kScrubPagesPerStep = 32;
// Steps between two copies of the write-ahead log into the file, so a dictation's commit never finds the log
// grown past the size at which it would copy the log itself.
constexpr int kScrubStepsPerCheckpoint = 8;

enum class MergeStep { Start = 1, CarryOn };

// One step of merging the index's segments into one; whether it found work. A start gathers every segment,
// whatever its level, into one merge; carrying on continues the merge under way.
core::Result<bool> merge_step(core::sqlite::Database& db, MergeStep step) {
  if (!fts_available(db)) return false;
  const sqlite3_int64 before = sqlite3_total_changes64(db.handle());
  MURMELO_TRY_STATUS(
      db.exec(fmt::format("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('merge', {});",
                          step == MergeStep::Start ? -kScrubPagesPerStep : kScrubPagesPerStep)));
  // The merge command itself counts as one change; a step that merged anything writes more.
  return sqlite3_total_changes64(db.handle()) - before >= 2;
}

// How many segments of one level the index merges of itself as writes go on: the index's own default.
constexpr int kAutomergeSegments = 4;

// Sets how the index merges of itself as rows are written; 0 leaves merging to the scrub's steps.
core::Status set_automerge(core::sqlite::Database& db, int segments) {
  if (!fts_available(db)) return {};
  return db.exec(
      fmt::format("INSERT INTO dictations_fts(dictations_fts, rank) VALUES('automerge', {});", segments));
}

// Merges the index's segments into one, a step at a time, copying the write-ahead log into the file now
// and then. Each step carries the merge under way on until it has taken in every segment there was at its
// start, the deleted rows' included; segments written in between are new rows and need no merge of the
// whole index again.
core::Status merge_in_steps(HistoryStore& store) {
  MergeStep step = MergeStep::Start;
  for (int steps = 1;; ++steps) {
    MURMELO_TRY_ASSIGN(const bool merged, store.with_connection([step](core::sqlite::Database& db) {
      return merge_step(db, step);
    }));
    if (!merged) return {};
    step = MergeStep::CarryOn;
    if (steps % kScrubStepsPerCheckpoint == 0) {
      MURMELO_TRY_STATUS(store.with_connection(
          [](core::sqlite::Database& db) { return db.exec("PRAGMA wal_checkpoint(PASSIVE);"); }));
    }
  }
}

// The deleted rows' words out of the index, then out of the write-ahead log, in steps that each hold the
// store's lock briefly. A write while a merge is under way would otherwise carry the merge on itself, by 64
// pages for each level of the index, which the scrub's merge adds to: a dictation's write would take
// hundreds of milliseconds. So writes leave merging to the scrub until it ends; a scrub cut short by the end
// of the process is done again, and this undone, at the next open.
core::Status scrub_deleted(HistoryStore& store) {
  MURMELO_TRY_STATUS(store.with_connection([](core::sqlite::Database& db) { return set_automerge(db, 0); }));
  const core::Status merged = merge_in_steps(store);
  const core::Status restored =
      store.with_connection([](core::sqlite::Database& db) { return set_automerge(db, kAutomergeSegments); });
  MURMELO_TRY_STATUS(merged);
  MURMELO_TRY_STATUS(restored);
  // The log is copied into the file before it is emptied, so that emptying it holds the lock only briefly.
  MURMELO_TRY_STATUS(store.with_connection(
      [](core::sqlite::Database& db) { return db.exec("PRAGMA wal_checkpoint(PASSIVE);"); }));
  return store.with_connection(
      [](core::sqlite::Database& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); });
}

// Every recording path the rows store (a row may share its file with another).
core::Result<std::vector<std::string>> stored_audio_paths(core::sqlite::Database& db) {
  std::vector<std::string> paths;
  MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt,
                     db.prepare("SELECT audio_path FROM dictations WHERE audio_path IS NOT NULL"));
  while (true) {
    MURMELO_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return paths;
    auto path = stmt.column_optional_text(0);
    if (path && *path) paths.push_back(std::move(**path));
  }
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_at != path.end();
}

// The files this process has open for writing: a capture still recording into its file has no row yet.
std::set<fs::path> files_open_for_writing() {
  std::set<fs::path> open;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fd = it->path().filename().string();
    FILE* info = std::fopen(("/proc/self/fdinfo/" + fd).c_str(), "re");
    if (info == nullptr) continue;
    unsigned long flags = 0;
    char line[128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
      found = std::sscanf(line, "flags: %lo", &flags) == 1;
    }
    std::fclose(info);
    if (!found || (flags & O_ACCMODE) == O_RDONLY) continue;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec) open.insert(target);
  }
  return open;
}

// Every recording no row names any more: the .wav files directly in the recordings folder (those a
// capture is writing now aside) and everything kept in recordings/orphaned/. Failures are logged.
void remove_unnamed_recordings() {
  const fs::path folder = settings::data_dir() / "recordings";
  const std::set<fs::path> writing = files_open_for_writing();
  auto remove_in = [&](const fs::path& dir, bool only_wav) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (only_wav && path.extension() != ".wav") continue;
      std::error_code canon_ec;
      if (writing.contains(fs::canonical(path, canon_ec))) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        core::log::warn(kLogTarget, fmt::format("couldn't remove recording {}: {}", core::path_text(path),
                                                core::Error::from_os(errno).to_string()));
      }
    }
  };
  remove_in(folder, true);
  const fs::path orphaned = folder / "orphaned";
  remove_in(orphaned, false);
  (void)::rmdir(orphaned.c_str());  // only when nothing is left in it
}

}  // namespace

bool fts_available(core::sqlite::Database& db) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='dictations_fts'");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

bool fts_indexes_kind(core::sqlite::Database& db) {
  auto stmt = db.prepare("SELECT 1 FROM pragma_table_info('dictations_fts') WHERE name = 'kind'");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

core::Result<std::shared_ptr<HistoryStore>> open(const OpenOptions& options) {
  MURMELO_TRY_STATUS(settings::ensure_data_dirs());
  const fs::path path = settings::data_dir() / "history.db";
  make_private(path);
  MURMELO_TRY_ASSIGN(core::sqlite::Database db, open_with_retries(path, options));
  if (options.configure_connection) options.configure_connection(db);

  if (core::Status secure = db.exec("PRAGMA secure_delete=ON;"); !secure) {
    core::log::warn(kLogTarget, fmt::format("history secure_delete failed: {}", secure.error().to_string()));
  }

  // In WAL mode a commit need not wait for the disk: a crash of the program loses no row, and the file
  // stays whole through a power cut (the recordings themselves are not flushed either). Waiting would put two
  // disk flushes on every dictation's way from the key release to the pasted text.
  if (core::Result<bool> wal = enable_wal(db); !wal) {
    core::log::warn(kLogTarget, fmt::format("history WAL enable failed: {}", wal.error().to_string()));
  } else if (*wal) {
    if (core::Status synced = db.exec("PRAGMA synchronous=NORMAL;"); !synced) {
      core::log::warn(kLogTarget,
                      fmt::format("history synchronous mode failed: {}", synced.error().to_string()));
    }
  }

  if (auto busy = db.set_busy_timeout(kBusyTimeoutMs); !busy) {
    core::log::warn(kLogTarget, fmt::format("history busy_timeout failed: {}", busy.error().to_string()));
  }

  if (auto schema = db.exec(kBaseSchema); !schema) return std::move(schema).error().context("history schema");

  bool has_kind = false;
  {
    MURMELO_TRY_ASSIGN(core::sqlite::Statement table_info, db.prepare("PRAGMA table_info(dictations)"));
    has_kind = has_kind_column(table_info);
  }
  if (!has_kind) {
    if (auto migrated = run_upgrade_step(db, kKindMigration); !migrated) {
      return std::move(migrated).error().context("history kind migration");
    }
    core::log::info(kLogTarget, "history schema migrated: added `kind` column");
  }

  ensure_listing_index(db);
  ensure_full_text_index(db);
  const fs::path scrub_marker = settings::data_dir() / "history.db-scrub";
  auto store = std::make_shared<HistoryStore>(std::move(db), *options.clock, scrub_marker);
  // A scrub the last run asked for and did not finish.
  std::error_code ec;
  if (fs::exists(scrub_marker, ec)) store->request_scrub();
  return store;
}

HistoryStore::~HistoryStore() {
  {
    std::lock_guard lock(scrub_mutex_);
    stopping_ = true;
  }
  scrub_changed_.notify_all();
  scrubber_.join();
}

void HistoryStore::request_scrub() {
  bool run_here = false;
  {
    std::lock_guard lock(scrub_mutex_);
    scrub_requested_ = true;
    if (!scrub_marker_.empty()) {
      const core::UniqueFd marker(
          ::open(scrub_marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (!scrubber_started_) {
      core::Result<core::NamedThread> started =
          core::NamedThread::start("history-scrub", [this] { scrub_loop(); });
      if (started) {
        scrubber_ = std::move(started).value();
        scrubber_started_ = true;
      } else {
        core::log::warn(kLogTarget, "history: no thread for scrubbing deleted words, scrubbing now: " +
                                        started.error().to_string());
        run_here = true;
      }
    }
  }
  scrub_changed_.notify_all();
  if (run_here) {
    {
      std::lock_guard lock(scrub_mutex_);
      scrub_requested_ = false;
      scrubbing_ = true;
    }
    if (core::Status scrubbed = scrub_deleted(*this); !scrubbed) {
      core::log::warn(kLogTarget, "history: scrubbing deleted words from the files failed: " +
                                      scrubbed.error().to_string());
    }
    {
      std::lock_guard lock(scrub_mutex_);
      scrubbing_ = false;
    }
    scrub_changed_.notify_all();
  }
}

void HistoryStore::wait_scrubbed() {
  std::unique_lock lock(scrub_mutex_);
  scrub_changed_.wait(lock, [this] { return !scrub_requested_ && !scrubbing_; });
}

void HistoryStore::scrub_loop() {
  std::unique_lock lock(scrub_mutex_);
  while (true) {
    // A store that ends still finishes what was asked: the words must leave the files.
    scrub_changed_.wait(lock, [this] { return scrub_requested_ || stopping_; });
    if (!scrub_requested_) return;
    scrub_requested_ = false;
    scrubbing_ = true;
    lock.unlock();
    core::Status scrubbed = scrub_deleted(*this);
    if (!scrubbed) {
      core::log::warn(kLogTarget, "history: scrubbing deleted words from the files failed: " +
                                      scrubbed.error().to_string());
    }
    lock.lock();
    scrubbing_ = false;
    // The marker stays for a failed scrub, which the next open tries again.
    if (scrubbed && !scrub_requested_ && !scrub_marker_.empty()) (void)::unlink(scrub_marker_.c_str());
    scrub_changed_.notify_all();
  }
}

core::Result<std::int64_t> insert(HistoryStore& store, const NewHistoryEntry& entry) {
  return store.with_connection([&](core::sqlite::Database& db) -> core::Result<std::int64_t> {
    const std::string created_at = core::rfc3339_text(core::UtcTime(store.clock().utc_now()), "+00:00");
    const std::optional<std::string> audio_path =
        entry.audio_path ? std::optional<std::string>(core::path_text(*entry.audio_path)) : std::nullopt;
    auto run = [&]() -> core::Status {
      MURMELO_TRY_ASSIGN(
          core::sqlite::Statement stmt,
          db.prepare("INSERT INTO dictations"
                     " (created_at, raw_text, cleaned_text, audio_path, focused_app_exe, duration_ms, kind)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      MURMELO_TRY_STATUS(stmt.bind_text(1, created_at));
      MURMELO_TRY_STATUS(stmt.bind_text(2, entry.raw_text));
      MURMELO_TRY_STATUS(stmt.bind_text(3, entry.cleaned_text));
      MURMELO_TRY_STATUS(stmt.bind_optional_text(4, audio_path));
      MURMELO_TRY_STATUS(stmt.bind_optional_text(5, entry.focused_app_exe));
      MURMELO_TRY_STATUS(stmt.bind_optional_int64(6, entry.duration_ms));
      MURMELO_TRY_STATUS(
          stmt.bind_text(7, history_kind_text(entry.edit ? HistoryKind::EditMode : HistoryKind::Dictation)));
      MURMELO_TRY_STATUS(stmt.step());
      return {};
    };
    if (auto inserted = run(); !inserted) return std::move(inserted).error().context("history insert");
    return db.last_insert_rowid();
  });
}

core::Status update_transcript(HistoryStore& store, std::int64_t id, std::string_view raw_text,
                               std::string_view cleaned_text) {
  return store.with_connection([&](core::sqlite::Database& db) -> core::Status {
    auto run = [&]() -> core::Status {
      MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt,
                         db.prepare("UPDATE dictations SET raw_text = ?1, cleaned_text = ?2 WHERE id = ?3"));
      MURMELO_TRY_STATUS(stmt.bind_text(1, raw_text));
      MURMELO_TRY_STATUS(stmt.bind_text(2, cleaned_text));
      MURMELO_TRY_STATUS(stmt.bind_int64(3, id));
      MURMELO_TRY_STATUS(stmt.step());
      return {};
    };
    if (auto updated = run(); !updated) {
      return std::move(updated).error().context("history update_transcript");
    }
    return {};
  });
}

core::Result<std::optional<HistoryEntry>> get(HistoryStore& store, std::int64_t id) {
  return store.with_connection([&](core::sqlite::Database& db) -> core::Result<std::optional<HistoryEntry>> {
    MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt,
                       db.prepare(std::string(kSelectColumns) + " WHERE id = ?1"));
    MURMELO_TRY_STATUS(stmt.bind_int64(1, id));
    MURMELO_TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<HistoryEntry>();
    MURMELO_TRY_ASSIGN(HistoryEntry entry, row_to_entry(stmt, store.clock()));
    return std::optional<HistoryEntry>(std::move(entry));
  });
}

core::Status delete_entry(HistoryStore& store, std::int64_t id) {
  std::optional<std::string> audio_path;
  core::Status deleted = store.with_connection([&](core::sqlite::Database& db) -> core::Status {
    {
      MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt,
                         db.prepare("SELECT audio_path FROM dictations WHERE id = ?1"));
      MURMELO_TRY_STATUS(stmt.bind_int64(1, id));
      MURMELO_TRY_ASSIGN(const bool row, stmt.step());
      if (row) {
        MURMELO_TRY_ASSIGN(audio_path, stmt.column_optional_text(0));
      }
    }
    MURMELO_TRY_ASSIGN(core::sqlite::Statement del, db.prepare("DELETE FROM dictations WHERE id = ?1"));
    MURMELO_TRY_STATUS(del.bind_int64(1, id));
    MURMELO_TRY_STATUS(del.step());
    return {};
  });
  if (!deleted) return deleted;
  store.request_scrub();
  if (audio_path) remove_recordings({*audio_path});
  return {};
}

SearchStatement full_text_statement(const std::vector<std::string>& terms, std::optional<HistoryKind> kind,
                                    std::int64_t limit, bool index_has_kind) {
  // The index hands out its matches newest first (ids grow with time) and the walk stops at the limit: a
  // word found in most rows costs no more than one found in a few.
  SearchStatement statement;
  statement.sql =
      "SELECT d.id, d.created_at, d.raw_text, d.cleaned_text, d.audio_path, d.focused_app_exe,"
      " d.duration_ms, d.kind FROM dictations_fts CROSS JOIN dictations d"
      " ON d.id = dictations_fts.rowid WHERE dictations_fts MATCH ?";
  if (kind) statement.sql += " AND d.kind = ?";
  statement.sql += " ORDER BY dictations_fts.rowid DESC LIMIT ?";

  std::string words;
  for (const std::string& term : terms) {
    if (!words.empty()) words += " AND ";
    words += term;
  }
  std::string expression = words;
  if (index_has_kind) {
    // The words in the texts only; the kind's own list narrows the walk to that kind's rows, and the
    // equality in the statement keeps the rows exactly those of that kind.
    expression = "{raw_text cleaned_text} : (" + words + ")";
    if (kind) expression = fmt::format("kind : \"{}\" AND {}", history_kind_text(*kind), expression);
  }
  statement.values.emplace_back(std::move(expression));
  if (kind) statement.values.emplace_back(std::string(history_kind_text(*kind)));
  statement.values.emplace_back(limit);
  return statement;
}

SearchStatement listing_statement(const std::optional<std::string>& text, std::optional<HistoryKind> kind,
                                  std::int64_t limit) {
  SearchStatement statement;
  statement.sql = kSelectColumns;
  std::vector<std::string> conditions;
  if (text) conditions.emplace_back("(cleaned_text LIKE ? OR raw_text LIKE ?)");
  if (kind) conditions.emplace_back("kind = ?");
  for (size_t i = 0; i < conditions.size(); ++i) {
    statement.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  }
  statement.sql += " ORDER BY created_at DESC LIMIT ?";
  if (text) {
    const std::string pattern = "%" + *text + "%";
    statement.values.emplace_back(pattern);
    statement.values.emplace_back(pattern);
  }
  if (kind) statement.values.emplace_back(std::string(history_kind_text(*kind)));
  statement.values.emplace_back(limit);
  return statement;
}

std::vector<std::string> fts_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) terms.push_back("\"" + run + "\"*");
    run.clear();
  };
  size_t pos = 0;
  while (pos < query.size()) {
    uint32_t cp = 0;
    const size_t len = core::unicode::decode_at(query, pos, cp);
    if (len == 0) {  // a stray byte separates like punctuation
      flush();
      ++pos;
      continue;
    }
    if (core::unicode::is_alphanumeric(cp)) {
      run.append(query.substr(pos, len));
    } else {
      flush();
    }
    pos += len;
  }
  flush();
  return terms;
}

namespace {

core::Result<std::vector<HistoryEntry>> run_statement(core::sqlite::Database& db,
                                                      const SearchStatement& statement, core::Clock& clock) {
  MURMELO_TRY_ASSIGN(core::sqlite::Statement stmt, db.prepare(statement.sql));
  int index = 1;
  for (const auto& value : statement.values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      MURMELO_TRY_STATUS(stmt.bind_text(index++, *text));
    } else {
      MURMELO_TRY_STATUS(stmt.bind_int64(index++, std::get<std::int64_t>(value)));
    }
  }
  return collect_entries(stmt, clock);
}

}  // namespace

std::optional<SearchStatement> full_text_plan(core::sqlite::Database& db,
                                              const std::optional<std::string>& query, std::uint32_t limit,
                                              std::optional<HistoryKind> kind) {
  if (!query || core::unicode::trim(*query).empty()) return std::nullopt;
  const std::vector<std::string> terms = fts_query_terms(*query);
  if (terms.empty() || !fts_available(db)) return std::nullopt;
  return full_text_statement(terms, kind, std::min(limit, kMaxSearchRows), fts_indexes_kind(db));
}

core::Result<std::vector<HistoryEntry>> search(HistoryStore& store, const std::optional<std::string>& query,
                                               std::uint32_t limit, std::optional<HistoryKind> kind) {
  return store.with_connection([&](core::sqlite::Database& db) -> core::Result<std::vector<HistoryEntry>> {
    const std::int64_t row_limit = std::min(limit, kMaxSearchRows);
    const bool has_text = query && !core::unicode::trim(*query).empty();

    if (std::optional<SearchStatement> full_text = full_text_plan(db, query, limit, kind)) {
      auto found = run_statement(db, *full_text, store.clock());
      if (found) return found;
      core::log::warn(kLogTarget,
                      fmt::format("history: full-text search failed ({}) \xE2\x80\x94 falling back to LIKE",
                                  found.error().message()));
    }
    return run_statement(db, listing_statement(has_text ? query : std::nullopt, kind, row_limit),
                         store.clock());
  });
}

core::Status purge(HistoryStore& store) {
  std::vector<std::string> paths;
  // Reading every path and deleting the rows happen under one lock; a recording is only removed once its
  // row is gone for good.
  core::Status deleted = store.with_connection([&](core::sqlite::Database& db) -> core::Status {
    MURMELO_TRY_ASSIGN(paths, stored_audio_paths(db));
    return db.exec("DELETE FROM dictations;");
  });
  if (!deleted) return deleted;

  remove_recordings(paths);
  // Recordings no row named (left by a killed run, or moved aside as orphaned) are the user's words too.
  remove_unnamed_recordings();

  core::Status compacted = store.with_connection(scrub_purged);
  if (!compacted) {
    return std::move(compacted).error().context(
        "history entries and recordings deleted, but compacting the database failed");
  }
  return {};
}

std::size_t move_orphaned_recordings(HistoryStore& store, std::chrono::system_clock::time_point now) {
  constexpr auto kMinimumAge = std::chrono::hours(24);
  // Names rather than whole paths: a row keeps its file even when the data home has moved since.
  std::set<std::string> named;
  core::Status read = store.with_connection([&](core::sqlite::Database& db) -> core::Status {
    MURMELO_TRY_ASSIGN(const std::vector<std::string> paths, stored_audio_paths(db));
    for (const std::string& path : paths) named.insert(fs::path(path).filename().string());
    return {};
  });
  if (!read) {
    core::log::warn(kLogTarget, "history: leftover recordings not checked: " + read.error().to_string());
    return 0;
  }

  const fs::path folder = settings::data_dir() / "recordings";
  const fs::path orphaned = folder / "orphaned";
  std::size_t moved = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (path.extension() != ".wav" || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - written < kMinimumAge || named.contains(path.filename().string())) continue;
    if (core::Status made = core::create_private_dir(orphaned); !made) {
      core::log::warn(kLogTarget, fmt::format("history: couldn't make {}: {}", core::path_text(orphaned),
                                              made.error().to_string()));
      break;
    }
    // Never over a file of the same name already kept there.
    const fs::path target = orphaned / path.filename();
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) ++moved;
  }
  if (moved > 0) {
    core::log::info(kLogTarget,
                    fmt::format("history: moved {} recording{} that no history entry names into {}", moved,
                                moved == 1 ? "" : "s", core::path_text(orphaned)));
  }
  return moved;
}

void remove_recordings(const std::vector<std::string>& paths) {
  std::error_code ec;
  const fs::path folder = settings::data_dir() / "recordings";
  const fs::path root = fs::canonical(folder, ec);  // empty when missing: then nothing is inside it
  for (const std::string& path : paths) {
    if (core::unicode::trim(path).empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // already gone or unreachable: nothing to say
    const fs::path resolved = fs::canonical(path, ec);
    if (ec || root.empty() || !is_inside(resolved, root)) {
      core::log::warn(kLogTarget, fmt::format("not removing recording {}: it is not inside {}", path,
                                              core::path_text(folder)));
      continue;
    }
    if (::unlink(resolved.c_str()) != 0) {
      core::log::warn(kLogTarget, fmt::format("couldn't remove recording {}: {}", path,
                                              core::Error::from_os(errno).to_string()));
    }
  }
}

std::optional<std::string> build_hotwords(const std::vector<settings::DictionaryEntry>& entries) {
  std::vector<std::string> items;
  for (const settings::DictionaryEntry& entry : entries) {
    std::string item = core::unicode::trim(entry.replacement);
    if (item.empty()) item = core::unicode::trim(entry.pattern);
    if (item.empty()) continue;
    items.push_back(std::move(item));
    if (items.size() == kMaxHotwords) break;
  }
  if (items.empty()) return std::nullopt;
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += '\n';
    text += item;
  }
  return text;
}

void emit_history_changed(core::EventSink& sink) {
  if (auto sent = sink.emit("history://changed", nlohmann::json::object()); !sent) {
    core::log::trace(kLogTarget, "history-changed emit failed: " + sent.error().to_string());
  }
}

}  // namespace murmelo::history
