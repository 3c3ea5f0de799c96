/*
 * Wraps SQLite's C calls in move-only owners and turns their result codes into Status and Result
 * values. A Database opens the connection and prepares a Statement, which is bound, stepped row by
 * row, read through typed column getters and reset for another run. A Statement keeps the raw
 * connection pointer to fetch error messages, so it must not outlive that connection. The column
 * getters refuse a value of another storage class instead of letting SQLite convert it.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/utf8.h"

namespace murmelo::core::sqlite {
namespace {

// How a column's storage class reads in an error.
const char* held_value(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "an integer";
    case ColumnType::Float:
      return "a real number";
    case ColumnType::Text:
      return "text";
    case ColumnType::Blob:
      return "a blob";
    case ColumnType::Null:
      return "null";
  }
  return "null";
}

// SQLite calls this while it prepares a statement: a failing authorizer refuses the action.
int authorizer_trampoline(void* user, int action, const char* a, const char* b, const char* c,
                          const char* d) {
  // Starts as a refusal, so an authorizer that ends without giving an answer leaves SQLITE_DENY in
  // place.
  int answer = SQLITE_DENY;
  run_guarded([&] { answer = (*static_cast<Database::Authorizer*>(user))(action, a, b, c, d); });
  return answer;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a connection even on failure, to carry the message.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The message lives in the connection, so it is copied above before the close. Closing a null
    // connection does nothing.
    sqlite3_close(db);
    return Error(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

// Moving the unique_ptr leaves the function at its heap address, so the pointer registered with
// SQLite stays valid in the new owner.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), authorizer_(std::move(other.authorizer_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The old connection goes first, while the authorizer it points to still exists; the
    // assignment below destroys that function.
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    authorizer_ = std::move(other.authorizer_);
  }
  return *this;
}

Database::~Database() {
  // Statements are owned by their callers and finalized before the connection goes.
  sqlite3_close(db_);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a view need not have, hence the copy.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free releases SQLite's buffer; freeing a null message does nothing.
  std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return Error(std::move(error));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating NUL. Only the first statement in the
  // text is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Error(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

Status Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Database::set_authorizer(Authorizer authorizer) {
  if (!authorizer) {
    // SQLite drops its pointer before the function is destroyed.
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    authorizer_.reset();
    return;
  }
  auto owned = std::make_unique<Authorizer>(std::move(authorizer));
  // The new function is registered before the assignment below frees the old one, so SQLite is not
  // left pointing at a destroyed function in between.
  sqlite3_set_authorizer(db_, authorizer_trampoline, owned.get());
  authorizer_ = std::move(owned);
}

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing null does nothing, so a moved-from statement can be assigned to or destroyed.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Turns the code of a bind call into a Status. The message is read at once, because a later call
// on the same connection may replace it.
Status Statement::bind_result(int rc) const {
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind_text(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer, and an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // statement is stepped.
  return bind_result(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

// sqlite3_reset returns the error of the preceding step again; it is dropped here because step has
// already reported it.
void Statement::reset() { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

Error Statement::column_error(int index, std::string_view problem) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // SQLite can return a null name, for instance when memory runs out, and a null C string must not
  // reach the formatter.
  return Error(fmt::format("column {} ({}) {}", index, name != nullptr ? name : "", problem));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // The type is checked before the value is read, since SQLite would otherwise convert: the text
  // "12" would come back as 12, and "abc" as 0.
  if (column_type(index) != ColumnType::Integer) {
    return column_error(index, fmt::format("holds {}, not an integer", held_value(column_type(index))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) {
    return column_error(index, fmt::format("holds {}, not text", held_value(column_type(index))));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is asked for after sqlite3_column_text, so it measures the UTF-8 form. Using it
  // as the length keeps any NUL inside the text.
  std::string text(bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!utf8::is_valid(text)) {
    return column_error(index, "holds text that is not UTF-8");
  }
  return text;
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  // Only a null becomes an empty optional; a value of another wrong type still fails in
  // column_int64.
  if (column_type(index) == ColumnType::Null) return std::optional<std::int64_t>();
  MURMELO_TRY_ASSIGN(const std::int64_t value, column_int64(index));
  return std::optional<std::int64_t>(value);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_type(index) == ColumnType::Null) return std::optional<std::string>();
  MURMELO_TRY_ASSIGN(std::string text, column_text(index));
  return std::optional<std::string>(std::move(text));
}

}  // namespace murmelo::core::sqlite
