#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/sqlite.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace tavrix::memory {

// The store's one SQLite connection and the lock that serialises every use of it.
struct TavrixMemory::Connection {
  explicit Connection(base::Database database) : db(std::move(database)) {}

  std::mutex mutex;  // guards `db`: every statement, its stepping and row decryption
  base::Database db;
};

// A time as the store writes it into its columns: RFC 3339 UTC ending in "+00:00".
inline std::string stored_time(base::Timestamp t) {
  return base::format_rfc3339(t, base::UtcSuffix::PlusZero);
}

// A stored time read back: any RFC 3339 offset converted to UTC; the current time when the text
// does not parse.
inline base::Timestamp read_stored_time(std::string_view text) {
  auto parsed = base::parse_rfc3339(text);
  return parsed ? *parsed : base::utc_now();
}

// A base error of the database layer as the store reports it.
inline MemoryError sqlite_error(const base::Error& error) {
  return MemoryError::sqlite(error.message());
}

// What a column must hold to be read into a record field.
enum class ColumnKind {
  Text,     // a TEXT value
  Blob,     // a BLOB value
  Integer,  // an INTEGER value
  Number,   // a REAL or an INTEGER value
};

// True when the columns of the current row, starting at `first`, hold the kinds listed. A NULL or
// a value of another storage class (a BLOB in a text column, a text in a number column) means
// the row cannot be read into a record.
inline bool columns_hold(const base::Statement& row, int first,
                         std::initializer_list<ColumnKind> kinds) {
  int column = first;
  for (ColumnKind kind : kinds) {
    const base::ColumnType type = row.column_type(column++);
    const bool ok = kind == ColumnKind::Text   ? type == base::ColumnType::Text
                    : kind == ColumnKind::Blob ? type == base::ColumnType::Blob
                    : kind == ColumnKind::Integer
                        ? type == base::ColumnType::Integer
                        : (type == base::ColumnType::Float || type == base::ColumnType::Integer);
    if (!ok) return false;
  }
  return true;
}

// The learning switch: off only when the preference holds exactly "false".
inline bool learning_enabled_value(const std::optional<std::string>& value) {
  return !(value && *value == "false");
}

}  // namespace tavrix::memory
