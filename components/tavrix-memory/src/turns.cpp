/*
 * Stores conversation turns with their content encrypted and reads them back by session. A turn is
 * encrypted and its metadata serialized before the mutex is taken, and then inserted as one row.
 * Listing holds the mutex while it reads and decrypts the rows. Clearing removes the turns of
 * every session at once.
 */
#include <algorithm>

#include "connection.hpp"

namespace tavrix::memory {

MemoryResult<ConversationTurn> TavrixMemory::record_turn(std::string_view session_id,
                                                         std::string_view role,
                                                         std::string_view content,
                                                         const base::Json& metadata) const {
  ConversationTurn turn;
  turn.id = base::new_uuid_v4();
  turn.created_at = base::utc_now();
  // Encryption and serialization come first, so a failure in either leaves no row behind and the
  // mutex is not held during that work.
  auto field = encrypt_field(content);
  if (!field) return std::unexpected(std::move(field).error());
  // An exception from the dump becomes an error result, like the other failures of this method.
  try {
    turn.metadata_json = base::dump_compact(metadata);
  } catch (const std::exception& e) {
    return std::unexpected(MemoryError::serialization(e.what()));
  }
  turn.session_id = session_id;
  turn.role = role;
  turn.content = content;

  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare(
      "INSERT INTO conversation_turns (id, session_id, role, nonce, ciphertext, metadata_json, "
      "created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, turn.id).bind(2, session_id).bind(3, role).bind(4, base::ByteView(field->nonce));
  stmt->bind(5, base::ByteView(field->ciphertext)).bind(6, turn.metadata_json);
  stmt->bind(7, stored_time(turn.created_at));
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return turn;
}

MemoryResult<std::vector<ConversationTurn>> TavrixMemory::list_recent_turns(
    std::string_view session_id, std::uint64_t limit) const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare(
      "SELECT id, session_id, role, nonce, ciphertext, metadata_json, created_at\n"
      "FROM conversation_turns WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  // UINT64_MAX becomes -1 in the cast, and SQLite reads a negative LIMIT as no limit.
  stmt->bind(1, session_id).bind(2, static_cast<std::int64_t>(limit));
  std::vector<ConversationTurn> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;  // a stepping failure keeps what was read
    using enum ColumnKind;
    // LIMIT has already been applied by the query, so a row skipped here or below still uses a
    // place and the result can be shorter than `limit`.
    if (!columns_hold(*stmt, 0, {Text, Text, Text, Blob, Blob, Text, Text})) continue;
    auto content = decrypt_field(stmt->column_blob(3), stmt->column_blob(4));
    if (!content) continue;
    ConversationTurn turn;
    turn.id = stmt->column_text(0);
    turn.session_id = stmt->column_text(1);
    turn.role = stmt->column_text(2);
    turn.content = std::move(*content);
    turn.metadata_json = stmt->column_text(5);
    turn.created_at = read_stored_time(stmt->column_text(6));
    out.push_back(std::move(turn));
  }
  // The query runs newest first so that LIMIT keeps the latest turns; reversing restores reading
  // order. With limit 2, "third", "second" becomes "second", "third".
  std::ranges::reverse(out);
  return out;
}

MemoryResult<void> TavrixMemory::clear_history() const {
  std::lock_guard lock(conn_->mutex);
  if (auto ran = conn_->db.exec("DELETE FROM conversation_turns"); !ran) {
    return std::unexpected(sqlite_error(ran.error()));
  }
  return {};
}

}  // namespace tavrix::memory
