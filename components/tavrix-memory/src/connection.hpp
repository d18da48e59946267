#pragma once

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

// True when any of the columns [first, last] of the current row is NULL: such a row cannot be
// read into a record.
inline bool any_null(const base::Statement& row, int first, int last) {
  for (int column = first; column <= last; ++column) {
    if (row.is_null(column)) return true;
  }
  return false;
}

// The learning switch: off only when the preference holds exactly "false".
inline bool learning_enabled_value(const std::optional<std::string>& value) {
  return !(value && *value == "false");
}

}  // namespace tavrix::memory
