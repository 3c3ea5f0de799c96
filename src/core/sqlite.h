// A thin owner of SQLite connections and statements. Errors carry the library's message for the failure
// ("unable to open database file", "database is locked") and nothing else, so callers add their context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murmelo::core::sqlite {

class Statement;

class Database {
 public:
  // `flags` are SQLite's open flags (SQLITE_OPEN_*).
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs every statement of `sql` in order, stopping at the first failure.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  Status set_busy_timeout(int milliseconds);
  std::int64_t last_insert_rowid() const;

  // Consulted while statements are prepared: return SQLITE_OK, SQLITE_DENY or SQLITE_IGNORE for the action
  // (SQLITE_CREATE_VTABLE, SQLITE_READ, ...) and its up to four names, each possibly null. An empty
  // function removes it.
  using Authorizer =
      std::function<int(int action, const char* a, const char* b, const char* c, const char* d)>;
  void set_authorizer(Authorizer authorizer);

  // The library's message for the last failure on this connection.
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<Authorizer> authorizer_;  // stable address handed to SQLite
};

enum class ColumnType { Integer = 1, Float, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& text);
  Status bind_optional_int64(int index, std::optional<std::int64_t> value);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Makes the statement ready to run again from its first row; the bound values stay.
  void reset();

  // Columns of the current row, numbered from 0. A value of another storage class than asked for, or text
  // that is not UTF-8, is an error naming the column.
  ColumnType column_type(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind_result(int rc) const;
  // "column 2 (raw_text) " and the problem.
  Error column_error(int index, std::string_view problem) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace murmelo::core::sqlite
