/*
 * Writes, lists and deletes memories, which live as encrypted rows in `memories` with a plain-text
 * search row of the same id in `memories_fts`. The rowid of a search row carries its rank: a band
 * chosen by importance, then a sequence within the band that follows update times. Writers encrypt
 * first, then take the connection lock, pick a rowid and change both tables in one transaction.
 * Operations that remove or replace words then purge old copies from the files, still under the
 * lock but after the transaction.
 */
#include <fmt/format.h>

#include "memory_rows.hpp"
#include "rank_order.hpp"
#include "text_pieces.hpp"

namespace tavrix::memory {

std::optional<RawMemoryRow> read_raw_memory_row(const base::Statement& row, int first) {
  using enum ColumnKind;
  // The kinds follow the column order of kMemoryColumns, as do the offsets below; a change to that
  // list has to be made in all three places.
  if (!columns_hold(row, first, {Text, Text, Text, Blob, Blob, Number, Text, Text})) {
    return std::nullopt;
  }
  RawMemoryRow raw;
  raw.id = row.column_text(first);
  raw.category = row.column_text(first + 1);
  raw.tags = row.column_text(first + 2);
  raw.nonce = row.column_blob(first + 3);
  raw.ciphertext = row.column_blob(first + 4);
  // Importance is bound as a double when stored, and widening a float is exact, so narrowing here
  // gives back the same float.
  raw.importance = static_cast<float>(row.column_double(first + 5));
  raw.created_at = row.column_text(first + 6);
  raw.updated_at = row.column_text(first + 7);
  return raw;
}

// Decryption needs only the key file and not the connection, so this can run while the caller
// holds the connection lock, as list_memories does.
MemoryResult<MemoryItem> read_memory_row(const TavrixMemory& store, RawMemoryRow row) {
  auto content = store.decrypt_field(row.nonce, row.ciphertext);
  if (!content) return std::unexpected(std::move(content).error());
  MemoryItem item;
  item.id = std::move(row.id);
  item.category = std::move(row.category);
  item.tags = std::move(row.tags);
  item.content = std::move(*content);
  item.importance = row.importance;
  item.created_at = read_stored_time(row.created_at);
  item.updated_at = read_stored_time(row.updated_at);
  return item;
}

namespace {

// The highest full-text rowid in [low, high], or nullopt when there is none.
MemoryResult<std::optional<std::int64_t>> top_rowid_in(base::Database& db, std::int64_t low,
                                                       std::int64_t high, std::string* id) {
  // Sequence numbers grow upwards within a band, so the highest rowid in the range belongs to the
  // row added to it last.
  auto top = db.prepare(
      "SELECT rowid, id FROM memories_fts WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid DESC "
      "LIMIT 1");
  if (!top) return std::unexpected(sqlite_error(top.error()));
  top->bind(1, low).bind(2, high);
  auto has_top = top->step();
  if (!has_top) return std::unexpected(sqlite_error(has_top.error()));
  if (!*has_top) return std::nullopt;
  if (id != nullptr) *id = top->column_text(1);
  return top->column_int64(0);
}

}  // namespace

MemoryResult<std::int64_t> next_rank_rowid(base::Database& db, float importance,
                                           base::Timestamp now) {
  const std::int64_t low = rank_band_low(importance);
  // The band runs from `low` to the same value with every sequence bit set. The first memory in an
  // empty band gets `low` itself.
  const std::int64_t high = low | kRankSequenceMask;
  std::string top_id;
  auto top = top_rowid_in(db, low, high, &top_id);
  if (!top) return std::unexpected(std::move(top).error());
  if (!*top) return low;

  // Compared the way recall orders them: as stored values, not as parsed times.
  auto later = db.prepare("SELECT updated_at > ?2 FROM memories WHERE id = ?1");
  if (!later) return std::unexpected(sqlite_error(later.error()));
  later->bind(1, top_id).bind(2, stored_time(now));
  auto has_later = later->step();
  if (!has_later) return std::unexpected(sqlite_error(has_later.error()));
  // An index row whose id has no memory does not block the band, and equal times count as in
  // order. For example, if the top row is low + 4 and its memory's time is not later than `now`,
  // the new row gets low + 5.
  const bool in_order = !*has_later || later->column_int64(0) == 0;
  if (in_order && **top < high) return **top + 1;
  // The band holds a later update (or is full): the next free place below the bands.
  auto unranked = top_rowid_in(db, 1, kLowestRankRowid - 1, nullptr);
  if (!unranked) return std::unexpected(std::move(unranked).error());
  return *unranked ? **unranked + 1 : 1;
}

namespace {

// The text indexed for a memory: the words of the tags and the content, or of the tags alone when
// the content looks like a secret (the index is plain text).
std::string index_text(std::string_view tags, std::string_view content) {
  return build_searchable_text(tags, contains_sensitive_secret(content) ? "" : content);
}

MemoryResult<void> insert_index_row(base::Database& db, std::int64_t rowid, std::string_view id,
                                    std::string_view category, std::string_view tags,
                                    std::string_view searchable) {
  auto stmt = db.prepare(
      "INSERT INTO memories_fts (rowid, id, category, tags, searchable_text) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, rowid).bind(2, id).bind(3, category).bind(4, tags).bind(5, searchable);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

// After a memory's words were removed or replaced: leaves no copy of them readable in the
// store's files. The connection overwrites freed content with zeros (secure_delete, set when the
// store opens); the full-text index is merged into one segment, which drops the entries of
// removed rows that older segments still hold; and the write-ahead log, which keeps earlier
// versions of the pages, is copied into the database and emptied.
MemoryResult<void> purge_removed_words(base::Database& db) {
  if (auto merged = db.exec("INSERT INTO memories_fts (memories_fts) VALUES ('optimize')");
      !merged) {
    return std::unexpected(sqlite_error(merged.error()));
  }
  // This comes after the merge because the merge itself writes pages to the log; checkpointing
  // first would leave those behind. SQLite refuses a checkpoint inside an open write transaction,
  // so callers run the purge once theirs has ended.
  auto checkpoint = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint) return std::unexpected(sqlite_error(checkpoint.error()));
  auto row = checkpoint->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  // The first column is 1 when another connection kept the log from being emptied.
  if (*row && checkpoint->column_int64(0) != 0) {
    return std::unexpected(MemoryError::sqlite("database is locked"));
  }
  return {};
}

// Runs a statement whose single parameter ?1 is a memory id. Matching no row is not an error;
// delete_memory looks at the change count to tell the difference.
MemoryResult<void> run_statement(base::Database& db, std::string_view sql, std::string_view id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
  return {};
}

}  // namespace

// Content that looks like a secret is still stored here, encrypted, and only its words are kept
// out of the index. update_memory refuses such content instead.
MemoryResult<MemoryItem> TavrixMemory::store_memory(std::string_view category,
                                                    std::string_view tags, float importance,
                                                    std::string_view content) const {
  MemoryItem item;
  item.id = base::new_uuid_v4();
  item.category = category;
  item.tags = tags;
  item.content = content;
  item.importance = importance;
  // Encrypting before the lock keeps the key file access and the cipher work from holding up other
  // users of the connection.
  auto field = encrypt_field(content);
  if (!field) return std::unexpected(std::move(field).error());
  const std::string searchable = index_text(tags, content);

  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  auto stored = db.transaction([&]() -> MemoryResult<void> {
    // The time is taken under the lock, so writes reach the index in the order of their times.
    const base::Timestamp now = base::utc_now();
    // The rowid is chosen in the same transaction that inserts it, so no other writer can take the
    // place in between.
    auto rowid = next_rank_rowid(db, importance, now);
    if (!rowid) return std::unexpected(std::move(rowid).error());
    const std::string time = stored_time(now);
    auto insert = db.prepare(
        "INSERT INTO memories (id, category, tags, nonce, ciphertext, importance, created_at, "
        "updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return std::unexpected(sqlite_error(insert.error()));
    insert->bind(1, item.id).bind(2, category).bind(3, tags).bind(4, base::ByteView(field->nonce));
    insert->bind(5, base::ByteView(field->ciphertext)).bind(6, static_cast<double>(importance));
    // A new memory has equal creation and update times; both columns get the same text.
    insert->bind(7, time).bind(8, time);
    if (auto ran = insert->run(); !ran) return std::unexpected(sqlite_error(ran.error()));
    item.created_at = now;
    item.updated_at = now;
    return insert_index_row(db, *rowid, item.id, category, tags, searchable);
  });
  if (!stored) return std::unexpected(std::move(stored).error());
  return item;
}

MemoryResult<std::optional<MemoryItem>> TavrixMemory::update_memory(
    std::string_view id, std::string_view category, std::string_view tags,
    std::string_view content) const {
  // Refusing secrets up front means the index text below can be built from the content directly,
  // without the check that index_text makes.
  if (contains_sensitive_secret(content)) {
    return std::unexpected(MemoryError::sensitive_blocked());
  }
  auto field = encrypt_field(content);
  if (!field) return std::unexpected(std::move(field).error());
  const std::string searchable = build_searchable_text(tags, content);

  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  auto updated = db.transaction([&]() -> MemoryResult<std::optional<MemoryItem>> {
    // Importance and creation time are not parameters of an update, so they are read from the row
    // and carried into the result. An unknown id yields nullopt and writes nothing.
    auto current = db.prepare("SELECT importance, created_at FROM memories WHERE id = ?1");
    if (!current) return std::unexpected(sqlite_error(current.error()));
    current->bind(1, id);
    auto found = current->step();
    if (!found) return std::unexpected(sqlite_error(found.error()));
    if (!*found) return std::nullopt;
    MemoryItem item;
    item.id = id;
    item.category = category;
    item.tags = tags;
    item.content = content;
    item.importance = static_cast<float>(current->column_double(0));
    item.created_at = read_stored_time(current->column_text(1));

    item.updated_at = base::utc_now();
    // This must come before the UPDATE. If this memory holds the top place in its band, its old
    // time is still there to compare, so a clock that was set back is noticed; afterwards the row
    // would already carry the new time. The old index row also still occupies its place, so the
    // new rowid differs from it: a memory at low + 4 moves to low + 5.
    auto rowid = next_rank_rowid(db, item.importance, item.updated_at);
    if (!rowid) return std::unexpected(std::move(rowid).error());
    auto update = db.prepare(
        "UPDATE memories SET category = ?1, tags = ?2, nonce = ?3, ciphertext = ?4, "
        "updated_at = ?5 WHERE id = ?6");
    if (!update) return std::unexpected(sqlite_error(update.error()));
    update->bind(1, category).bind(2, tags).bind(3, base::ByteView(field->nonce));
    update->bind(4, base::ByteView(field->ciphertext)).bind(5, stored_time(item.updated_at));
    update->bind(6, id);
    if (auto ran = update->run(); !ran) return std::unexpected(sqlite_error(ran.error()));

    // The rank sits in the rowid, so the index row is replaced rather than edited. Without the
    // delete, the old words would still lead to this memory.
    if (auto removed = run_statement(db, "DELETE FROM memories_fts WHERE id = ?1", id); !removed) {
      return std::unexpected(std::move(removed).error());
    }
    if (auto indexed = insert_index_row(db, *rowid, id, category, tags, searchable); !indexed) {
      return std::unexpected(std::move(indexed).error());
    }
    return item;
  });
  // After a failure or an unknown id no words were replaced, so there is nothing to purge.
  if (!updated || !*updated) return updated;
  // An error from here does not undo the update, whose transaction has already finished.
  if (auto purged = purge_removed_words(db); !purged) return std::unexpected(purged.error());
  return updated;
}

MemoryResult<bool> TavrixMemory::delete_memory(std::string_view id) const {
  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  auto deleted = db.transaction([&]() -> MemoryResult<bool> {
    if (auto removed = run_statement(db, "DELETE FROM memories WHERE id = ?1", id); !removed) {
      return std::unexpected(std::move(removed).error());
    }
    // The count covers only the latest statement, so it has to be read before the index delete
    // replaces it.
    const bool existed = db.changes() > 0;
    if (auto removed = run_statement(db, "DELETE FROM memories_fts WHERE id = ?1", id); !removed) {
      return std::unexpected(std::move(removed).error());
    }
    return existed;
  });
  // Also when nothing had the id: a repeated call finishes a purge that failed the first time.
  if (!deleted) return deleted;
  if (auto purged = purge_removed_words(db); !purged) return std::unexpected(purged.error());
  return deleted;
}

// Newest update first. The lock is held through stepping and decryption because the statement uses
// the shared connection. SQLite treats a negative limit as no limit.
MemoryResult<std::vector<MemoryItem>> TavrixMemory::list_memories(std::int64_t limit) const {
  std::lock_guard lock(conn_->mutex);
  auto stmt = conn_->db.prepare(
      fmt::format("SELECT {}\nFROM memories ORDER BY updated_at DESC LIMIT ?1", kMemoryColumns));
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, limit);
  std::vector<MemoryItem> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;  // a stepping failure ends the listing quietly
    auto raw = read_raw_memory_row(*stmt);
    // Rows that cannot be read or decrypted are skipped after the limit has been applied, so a
    // limit of 500 with 3 such rows returns 497 memories.
    if (!raw) continue;
    if (auto item = read_memory_row(*this, std::move(*raw))) out.push_back(std::move(*item));
  }
  return out;
}

MemoryResult<void> TavrixMemory::clear_all_memories() const {
  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  auto cleared = db.transaction([&]() -> MemoryResult<void> {
    // Learned patterns go together with the memories and their index, all or none. Preferences and
    // the key file are not touched, so the learning switch keeps its setting.
    for (std::string_view sql :
         {"DELETE FROM memories", "DELETE FROM memories_fts", "DELETE FROM learned_patterns"}) {
      if (auto ran = db.exec(sql); !ran) return std::unexpected(sqlite_error(ran.error()));
    }
    return {};
  });
  if (!cleared) return cleared;
  return purge_removed_words(db);
}

}  // namespace tavrix::memory
