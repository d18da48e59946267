#include "tavrix/base/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace tavrix::base {

namespace {

Error sqlite_error(std::string message) {
  return Error(ErrorKind::Sqlite, std::move(message));
}

Error sqlite_error(sqlite3* db) {
  return sqlite_error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::record_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL, so an empty text always points at a real "".
  const char* data = text.data() != nullptr ? text.data() : "";
  record_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
  if (blob.empty()) {
    // An empty blob, not NULL.
    record_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    record_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  record_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  record_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  record_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(sqlite_error(sqlite3_errstr(bind_error_)));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      sqlite3_reset(stmt_);
      return std::unexpected(std::move(row).error());
    }
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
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

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The pointer first, then the length: that order is what SQLite documents as safe.
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Bytes Statement::column_blob(int column) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (blob == nullptr || size <= 0) return {};
  return Bytes(blob, blob + size);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, SqliteOpen mode,
                                std::chrono::milliseconds busy_timeout) {
  const int flags = (mode == SqliteOpen::ReadOnly ? SQLITE_OPEN_READONLY
                                                  : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every failure path below
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw));

  const auto ms = busy_timeout.count();
  const int timeout = ms <= 0 ? 0 : (ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
  if (sqlite3_busy_timeout(raw, timeout) != SQLITE_OK) {
    return std::unexpected(sqlite_error(raw));
  }
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalised instead of failing.
Database::~Database() {
  sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = message != nullptr ? sqlite_error(message) : sqlite_error(db_);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sql.empty()) return std::unexpected(sqlite_error("no SQL statement in the text"));
  if (sql.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(sqlite_error("SQL text too long"));
  }
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  Statement statement(db_, raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  if (raw == nullptr) return std::unexpected(sqlite_error("no SQL statement in the text"));

  // Anything after the first statement other than white space and comments would be silently
  // skipped: refuse it instead.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    const int extra_rc =
        sqlite3_prepare_v3(db_, tail, static_cast<int>(sql.size() - used), 0, &extra, nullptr);
    sqlite3_finalize(extra);
    if (extra_rc != SQLITE_OK || extra != nullptr) {
      return std::unexpected(sqlite_error("more than one SQL statement in the text"));
    }
  }
  return statement;
}

Result<std::optional<std::string>> Database::query_text(std::string_view sql) {
  Statement statement = TAVRIX_TRY(prepare(sql));
  const bool has_row = TAVRIX_TRY(statement.step());
  if (!has_row || statement.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(statement.column_text(0));
}

void Database::rollback_quietly() {
  // Without an open transaction (SQLite may already have rolled back) there is nothing to undo.
  if (sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

}  // namespace tavrix::base
