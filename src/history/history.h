// The dictation history: every dictation and Edit Mode rewrite in history.db (SQLite, write-ahead log) with
// a full-text index, listed newest first, searched, deleted and purged with its recordings.
//
// Every operation runs synchronously under the store's lock, from its first statement to its last; callers
// run them on the blocking pool. Recording files are removed after the lock is released. The lock admits
// its waiters in order of arrival. After a delete, the store's own thread scrubs the deleted words out of
// the files in short steps, each under the lock on its own, so a dictation's write never waits for more
// than one step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/fifo_lock.h"
#include "core/sqlite.h"
#include "core/thread.h"
#include "core/time.h"
#include "settings/settings.h"

namespace murmelo::history {

enum class HistoryKind { Dictation = 1, EditMode };

// "dictation" or "edit_mode".
std::string_view history_kind_text(HistoryKind kind);

struct NewHistoryEntry {
  std::string raw_text;
  std::string cleaned_text;
  std::optional<std::filesystem::path> audio_path;
  std::optional<std::string> focused_app_exe;
  std::optional<std::int64_t> duration_ms;
  bool edit = false;  // set: an Edit Mode row
};

// One row as it leaves the store; the JSON keys follow the field order.
struct HistoryEntry {
  std::int64_t id = 0;
  core::UtcTime created_at;
  std::string raw_text;
  std::string cleaned_text;
  std::optional<std::string> audio_path;
  std::optional<std::string> focused_app_exe;
  std::optional<std::int64_t> duration_ms;
  HistoryKind kind = HistoryKind::Dictation;

  bool operator==(const HistoryEntry&) const = default;
};

// {"id", "created_at" (RFC 3339 ending in "Z"), "raw_text", "cleaned_text", "audio_path", "focused_app_exe",
// "duration_ms", "kind"}, absent values as null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// The one connection to history.db, behind its lock.
class HistoryStore {
 public:
  // `scrub_marker`: a file that stands for a scrub asked for and not yet finished, so that one cut short by
  // the end of the process is done at the next open; empty for none.
  HistoryStore(core::sqlite::Database db, core::Clock& clock, std::filesystem::path scrub_marker = {})
      : db_(std::move(db)), clock_(clock), scrub_marker_(std::move(scrub_marker)) {}
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;
  // Finishes a scrub that was asked for, then ends the scrubbing thread.
  ~HistoryStore();

  // Runs `fn(connection)` under the store's lock and returns what it returns.
  template <class F>
  auto with_connection(F&& fn) {
    core::FifoLock::Guard guard = lock_.lock();
    return fn(db_);
  }

  // Stamps rows and stands in for unreadable stored times.
  core::Clock& clock() const { return clock_; }

  // Asks for the words of deleted rows to be scrubbed out of the files; returns at once. Requests that
  // come while a scrub runs are served by one more scrub after it.
  void request_scrub();
  // Blocks until every scrub asked for so far has ended.
  void wait_scrubbed();
  // For tests: blocks (for at most `real_timeout`) until `n` callers wait for the store's lock.
  bool wait_for_lock_waiters(std::size_t n,
                             std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) {
    return lock_.wait_for_waiters(n, real_timeout);
  }

 private:
  void scrub_loop();

  core::FifoLock lock_;
  core::sqlite::Database db_;
  core::Clock& clock_;
  const std::filesystem::path scrub_marker_;

  std::mutex scrub_mutex_;
  std::condition_variable scrub_changed_;
  bool scrub_requested_ = false;
  bool scrubbing_ = false;
  bool stopping_ = false;
  bool scrubber_started_ = false;
  core::NamedThread scrubber_;  // started by the first request
};

inline constexpr char kLogTarget[] = "murmelo_lib::services::history";
inline constexpr std::uint32_t kMaxSearchRows = 500;

struct OpenOptions {
  // Times the pauses between open attempts and stamps new rows.
  core::Clock* clock = &core::Clock::real();
  // Called on the fresh connection before anything runs on it (tests install an authorizer here).
  std::function<void(core::sqlite::Database&)> configure_connection;
};

// Ensures the data home's folders, then opens data_dir()/history.db (three attempts, 250 ms apart), turns on
// the write-ahead log and a 5 s busy timeout, creates or migrates the schema and the full-text index. Only
// the folders, the attempts, the table, the column check and the `kind` migration can fail it; the rest is
// logged and passed over.
core::Result<std::shared_ptr<HistoryStore>> open(const OpenOptions& options = {});

// Whether the full-text table exists; any failure counts as no.
bool fts_available(core::sqlite::Database& db);
// Whether the full-text table indexes the kind beside the texts (earlier builds indexed the texts alone);
// any failure counts as no.
bool fts_indexes_kind(core::sqlite::Database& db);

// The insert's new id, or "history insert: " + the database's error.
core::Result<std::int64_t> insert(HistoryStore& store, const NewHistoryEntry& entry);
// Replaces the two texts of row `id`; a missing row is not an error.
core::Status update_transcript(HistoryStore& store, std::int64_t id, std::string_view raw_text,
                               std::string_view cleaned_text);
core::Result<std::optional<HistoryEntry>> get(HistoryStore& store, std::int64_t id);
// Deletes row `id`, then (outside the lock) its recording, and asks for its words to be scrubbed out of the
// files. A missing row is not an error.
core::Status delete_entry(HistoryStore& store, std::int64_t id);

// Newest first, at most min(limit, 500) rows, matching the query's words as prefixes through the full-text
// index where it works, else as a substring with LIKE.
core::Result<std::vector<HistoryEntry>> search(HistoryStore& store, const std::optional<std::string>& query,
                                               std::uint32_t limit, std::optional<HistoryKind> kind);

// A statement a search runs and the values it binds, in order.
struct SearchStatement {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t>> values;
};

// The full-text statement for the query's prefix terms (fts_query_terms), newest first by id: on an index
// with the kind (`index_has_kind`) the terms are looked for in the texts only and the kind narrows the walk.
SearchStatement full_text_statement(const std::vector<std::string>& terms, std::optional<HistoryKind> kind,
                                    std::int64_t limit, bool index_has_kind);
// The listing newest first by created_at, with `text` as a LIKE substring of either text when given.
SearchStatement listing_statement(const std::optional<std::string>& text, std::optional<HistoryKind> kind,
                                  std::int64_t limit);
// The full-text statement search tries first for these arguments on this connection; nullopt when it goes
// straight to the listing (no query, no letter or digit in it, no full-text table).
std::optional<SearchStatement> full_text_plan(core::sqlite::Database& db,
                                              const std::optional<std::string>& query, std::uint32_t limit,
                                              std::optional<HistoryKind> kind);

// The query's maximal runs of letters and digits, each as "run"* (an FTS5 prefix phrase).
std::vector<std::string> fts_query_terms(std::string_view query);

// Deletes every row, then the recordings the rows named and every other recording in the recordings folder
// and its orphaned/ folder (a file a capture is still writing aside), then compacts the file. Reading the
// rows or deleting them fails before anything is removed; a failed compaction is reported on its own after
// the rows and files are gone.
core::Status purge(HistoryStore& store);

// Recordings left behind by dictations that never reached the history (the program was killed): every
// .wav directly in the recordings folder last written more than a day before `now` (so no capture is still
// writing it) whose name no row's audio path carries is moved, never deleted, into recordings/orphaned/,
// with one log line and the count. Returns how many were moved; a history that cannot be read moves none.
std::size_t move_orphaned_recordings(HistoryStore& store, std::chrono::system_clock::time_point now);

// Removes the recording files at `paths`. Blank paths and paths with nothing there are passed over
// silently; a path that does not resolve into the data home's recordings folder is logged and left alone; a
// failed removal is logged. Never fails.
void remove_recordings(const std::vector<std::string>& paths);

// The dictionary words to bias recognition towards: each entry's trimmed replacement (its trimmed pattern
// when the replacement is blank), blank ones skipped, at most 50, joined by line feeds; nullopt when none.
std::optional<std::string> build_hotwords(const std::vector<settings::DictionaryEntry>& entries);

// Tells the windows to reload their history: "history://changed" with {}.
void emit_history_changed(core::EventSink& sink);

}  // namespace murmelo::history
