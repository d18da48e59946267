#include "connection.hpp"

namespace tavrix::memory {

MemoryResult<void> TavrixMemory::save_task_checkpoint(std::string_view task_id,
                                                      std::string_view status,
                                                      std::string_view payload) const {
  auto field = encrypt_field(payload);
  if (!field) return std::unexpected(std::move(field).error());

  std::lock_guard lock(conn_->mutex);
  const std::string now = stored_time(base::utc_now());
  auto stmt = conn_->db.prepare(
      "INSERT INTO task_checkpoints (task_id, status, nonce, ciphertext, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(task_id) DO UPDATE SET\n"
      "status = excluded.status,\n"
      "nonce = excluded.nonce,\n"
      "ciphertext = excluded.ciphertext,\n"
      "updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, task_id).bind(2, status).bind(3, base::ByteView(field->nonce));
  stmt->bind(4, base::ByteView(field->ciphertext)).bind(5, now);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

MemoryResult<std::vector<TaskCheckpoint>> TavrixMemory::load_task_checkpoints(
    std::uint64_t limit) const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare(
      "SELECT task_id, status, nonce, ciphertext, updated_at\n"
      "FROM task_checkpoints ORDER BY updated_at DESC LIMIT ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, static_cast<std::int64_t>(limit));
  std::vector<TaskCheckpoint> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;  // a stepping failure keeps what was read
    using enum ColumnKind;
    if (!columns_hold(*stmt, 0, {Text, Text, Blob, Blob, Text})) continue;
    auto payload = decrypt_field(stmt->column_blob(2), stmt->column_blob(3));
    if (!payload) continue;
    TaskCheckpoint checkpoint;
    checkpoint.task_id = stmt->column_text(0);
    checkpoint.status = stmt->column_text(1);
    checkpoint.payload = std::move(*payload);
    checkpoint.updated_at = read_stored_time(stmt->column_text(4));
    out.push_back(std::move(checkpoint));
  }
  return out;
}

MemoryResult<void> TavrixMemory::delete_task_checkpoint(std::string_view task_id) const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare("DELETE FROM task_checkpoints WHERE task_id = ?1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, task_id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

}  // namespace tavrix::memory
