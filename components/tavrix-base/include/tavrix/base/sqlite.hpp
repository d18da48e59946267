#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrix::base {

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

// A prepared statement. Values are bound by 1-based index; columns are read by 0-based index.
// Belongs to the Database that made it and must not outlive it. Not thread-safe.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, ByteView blob);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  // Binds the value or NULL.
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances: true when a row is available, false when done. A bind failure recorded earlier is
  // reported here (until clear_bindings). Fails with Sqlite.
  Result<bool> step();
  // Steps to completion (for statements that return no rows), then resets the statement so it
  // can be bound and run again.
  Result<void> run();
  // Resets for another execution, keeping bindings unless cleared.
  void reset();
  void clear_bindings();

  // Column readers for the current row. Text of a NULL is empty, a blob of a NULL is empty.
  [[nodiscard]] ColumnType column_type(int column) const;
  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] double column_double(int column) const;
  [[nodiscard]] std::string column_text(int column) const;
  [[nodiscard]] Bytes column_blob(int column) const;
  [[nodiscard]] int column_count() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void record_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

enum class SqliteOpen {
  ReadWriteCreate,  // read-write, create when absent, URI file names, no SQLite mutex
  ReadOnly,         // read-only, URI file names, no SQLite mutex
};

// One SQLite connection. Not thread-safe (opened without SQLite's mutex): owners keep it behind
// their own lock. Errors are Sqlite with SQLite's message.
class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path,
                               SqliteOpen mode = SqliteOpen::ReadWriteCreate,
                               std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements without parameters (schema, pragmas); rows are ignored.
  Result<void> exec(std::string_view sql);
  // Prepares exactly one statement; text holding a second statement fails with Sqlite.
  Result<Statement> prepare(std::string_view sql);
  // The value of the first column of the first row of a parameterless query, as text.
  Result<std::optional<std::string>> query_text(std::string_view sql);

  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] int changes() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it returns an error (or the
  // commit fails) and passes that error on. `body` returns Result<T> of any error type E that
  // can be built from base::Error.
  template <typename Body>
  auto transaction(Body&& body) -> decltype(body());

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // Ends the open transaction; a failure is ignored because the error that caused the rollback
  // is the one worth reporting.
  void rollback_quietly();
  sqlite3* db_ = nullptr;
};

template <typename Body>
auto Database::transaction(Body&& body) -> decltype(body()) {
  using R = decltype(body());
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) {
    return R(std::unexpect, std::move(begun).error());
  }
  R result = body();
  if (!result) {
    rollback_quietly();
    return result;
  }
  if (auto committed = exec("COMMIT"); !committed) {
    rollback_quietly();
    return R(std::unexpect, std::move(committed).error());
  }
  return result;
}

}  // namespace tavrix::base
