/*
 * Keeps the key/value settings of the store and gathers its statistics. Each TavrixMemory method
 * here holds the connection mutex for its whole body and turns a database failure into a
 * MemoryError through sqlite_error. The two helpers take the database itself and do not lock, so
 * their caller must already hold the mutex, as stats does. Values are plain text with no check on
 * write; learning_enabled is interpreted when it is read.
 */
#include <array>
#include <system_error>
#include <utility>

#include "connection.hpp"

namespace tavrix::memory {

namespace {

// The default preferences, in seeding order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDefaultPreferences = {{
    {"operating_mode", "offline"},
    {"wake_phrase", "zto mcqon prqyag"},
    {"sleep_phrase", "dovra tavrix turn off yourself"},
    {"voice_enabled", "true"},
    {"preferred_voice", "Samantha"},
    {"owner_name", "Commander"},
    {"theme", "vediravadev-cyan"},
    {"learning_enabled", "true"},
    {"performance_preference", "auto"},
    {"hands_free_listening", "false"},
}};

// A single-row COUNT(*); a missing row is an error like any other.
MemoryResult<std::uint64_t> count_rows(base::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
  if (!*has_row) return std::unexpected(MemoryError::sqlite("Query returned no rows"));
  // COUNT(*) is never negative, so the cast to unsigned keeps the value.
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

// The learning switch as the statistics read it: a failed read, a missing row or a value that is
// not text leaves learning on.
bool read_learning_switch(base::Database& db) {
  // Runs its own query because get_preference would lock the mutex that stats already holds.
  auto stmt = db.prepare("SELECT value FROM preferences WHERE key = 'learning_enabled'");
  if (!stmt) return true;
  auto has_row = stmt->step();
  // The order of the tests matters: the result is checked before it is dereferenced, and the
  // column is looked at only once a row is there.
  if (!has_row || !*has_row || !columns_hold(*stmt, 0, {ColumnKind::Text})) return true;
  return learning_enabled_value(stmt->column_text(0));
}

}  // namespace

MemoryResult<std::optional<std::string>> TavrixMemory::get_preference(std::string_view key) const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare("SELECT value FROM preferences WHERE key = ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, key);
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
  // A key that is not stored is a success with an empty optional, so callers can tell it from a
  // database error.
  if (!*has_row) return std::nullopt;
  // SQLite lets a TEXT column hold a blob, so the stored type is checked before the value is read
  // as text.
  if (!columns_hold(*stmt, 0, {ColumnKind::Text})) {
    return std::unexpected(MemoryError::sqlite("Invalid column type"));
  }
  return stmt->column_text(0);
}

MemoryResult<void> TavrixMemory::set_preference(std::string_view key,
                                                std::string_view value) const {
  std::lock_guard lock(conn_->mutex);
  const std::string now = stored_time(base::utc_now());
  // An upsert: a new key is inserted, while a known key keeps its row and gets the new value and
  // time. `excluded` names the values the INSERT tried to write.
  auto stmt = conn_->db.prepare(
      "INSERT INTO preferences (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, key).bind(2, value).bind(3, now);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

MemoryResult<std::map<std::string, std::string>> TavrixMemory::list_preferences() const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare("SELECT key, value FROM preferences");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  std::map<std::string, std::string> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
    if (!*has_row) break;
    // One mistyped row fails the whole listing, unlike list_recent_turns, which skips such rows.
    if (!columns_hold(*stmt, 0, {ColumnKind::Text, ColumnKind::Text})) {
      return std::unexpected(MemoryError::sqlite("Invalid column type"));
    }
    out.insert_or_assign(stmt->column_text(0), stmt->column_text(1));
  }
  return out;
}

MemoryResult<void> TavrixMemory::seed_default_preferences() const {
  std::lock_guard lock(conn_->mutex);
  const std::string now = stored_time(base::utc_now());
  // OR IGNORE leaves a key that already exists untouched, so seeding again never resets a user's
  // choice. No transaction is opened here: after a failure part-way the earlier defaults stay, and
  // another call adds the rest.
  for (const auto& [key, value] : kDefaultPreferences) {
    auto stmt = conn_->db.prepare(
        "INSERT OR IGNORE INTO preferences (key, value, updated_at) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    stmt->bind(1, key).bind(2, value).bind(3, now);
    if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  }
  return {};
}

MemoryResult<MemoryStats> TavrixMemory::stats() const {
  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  MemoryStats stats;
  // A failure in any of these three counts fails the whole call; the pattern count and the
  // learning switch below fall back to a default instead.
  auto memories = count_rows(db, "SELECT COUNT(*) FROM memories");
  if (!memories) return std::unexpected(std::move(memories).error());
  auto turns = count_rows(db, "SELECT COUNT(*) FROM conversation_turns");
  if (!turns) return std::unexpected(std::move(turns).error());
  auto preferences = count_rows(db, "SELECT COUNT(*) FROM preferences");
  if (!preferences) return std::unexpected(std::move(preferences).error());
  stats.total_memories = *memories;
  stats.total_turns = *turns;
  stats.total_preferences = *preferences;
  stats.learned_patterns_count =
      count_rows(db, "SELECT COUNT(*) FROM learned_patterns").value_or(0);

  stats.learning_enabled = read_learning_switch(db);

  // The error_code overload reports a failure without throwing, and the size then reads as 0. Just
  // the main database file is measured, not the write-ahead log beside it.
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_path_, ec);
  stats.db_size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  stats.encrypted_at_rest = true;
  return stats;
}

}  // namespace tavrix::memory
