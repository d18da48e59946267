/*
 * Learns from the user in two ways: it counts repeated triggers as patterns, and it stores
 * corrections as memories of high importance. Both stop when learning is switched off, and both
 * turn away text that looks like a secret. Patterns hold one row per normalised trigger with the
 * latest sample encrypted, while corrections go through store_memory and so become searchable.
 */
#include "connection.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::memory {

namespace {

// Counted in UTF-8 bytes, not characters: "ok" is too short at 2, while "éa" passes at 3.
constexpr std::size_t kMinTriggerKeyBytes = 3;
constexpr float kCorrectionImportance = 0.95F;

// The learning switch; a failed read counts as on.
bool learning_on(const TavrixMemory& store) {
  auto value = store.get_preference("learning_enabled");
  return !value || learning_enabled_value(*value);
}

}  // namespace

// Learning off, a sample that looks like a secret and a trigger that is too short all give
// nullopt, so the caller cannot tell them apart and nothing is written.
MemoryResult<std::optional<LearnedPattern>> TavrixMemory::observe_pattern(
    std::string_view pattern_type, std::string_view trigger, std::string_view sample) const {
  if (!learning_on(*this)) return std::nullopt;
  if (contains_sensitive_secret(sample)) return std::nullopt;
  const base::Timestamp observed = base::utc_now();
  const std::string time_text = stored_time(observed);
  // Trimming and lower-casing make " Open Mail " and "open mail" count as the same trigger.
  std::string trigger_key = base::to_lower_full(base::trim(trigger));
  if (trigger_key.size() < kMinTriggerKeyBytes) return std::nullopt;
  auto field = encrypt_field(sample);
  if (!field) return std::unexpected(std::move(field).error());
  const std::string new_id = base::new_uuid_v4();

  std::lock_guard lock(conn_->mutex);
  // A first sighting inserts a count of 1, not approved. A second one finds the key taken, raises
  // the count to 2 and replaces the sample and time, while the id, pattern type and approval of
  // the first row stay.
  auto upsert = conn_->db.prepare(
      "INSERT INTO learned_patterns (id, pattern_type, trigger_key, nonce, ciphertext, "
      "repeat_count, approved_automation, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, ?6)\n"
      "ON CONFLICT(trigger_key) DO UPDATE SET\n"
      "repeat_count = learned_patterns.repeat_count + 1,\n"
      "nonce = excluded.nonce,\n"
      "ciphertext = excluded.ciphertext,\n"
      "updated_at = excluded.updated_at");
  if (!upsert) return std::unexpected(sqlite_error(upsert.error()));
  upsert->bind(1, new_id).bind(2, pattern_type).bind(3, trigger_key);
  upsert->bind(4, base::ByteView(field->nonce)).bind(5, base::ByteView(field->ciphertext));
  upsert->bind(6, time_text);
  if (auto ran = upsert->run(); !ran) return std::unexpected(sqlite_error(ran.error()));

  // On a repeat the row keeps its earlier id, so `new_id` may not be the one stored. The lock is
  // still held, so the count read is the one this call produced. The sample and time come from the
  // call itself and need no decryption.
  auto read_back = conn_->db.prepare(
      "SELECT id, pattern_type, trigger_key, repeat_count, approved_automation, updated_at\n"
      "FROM learned_patterns WHERE trigger_key = ?1");
  if (!read_back) return std::unexpected(sqlite_error(read_back.error()));
  read_back->bind(1, trigger_key);
  auto has_row = read_back->step();
  if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
  if (!*has_row) return std::nullopt;
  using enum ColumnKind;
  if (!columns_hold(*read_back, 0, {Text, Text, Text, Integer, Integer})) {
    return std::unexpected(MemoryError::sqlite("Invalid column type"));
  }
  LearnedPattern pattern;
  pattern.id = read_back->column_text(0);
  pattern.pattern_type = read_back->column_text(1);
  pattern.trigger_key = read_back->column_text(2);
  pattern.sample_instruction = sample;
  pattern.repeat_count = static_cast<std::uint32_t>(read_back->column_int64(3));
  pattern.approved_automation = read_back->column_int64(4) != 0;
  pattern.updated_at = observed;
  return pattern;
}

MemoryResult<std::vector<LearnedPattern>> TavrixMemory::list_learned_patterns(
    std::uint32_t min_repeat) const {
  std::lock_guard lock(conn_->mutex);
  // The most repeated patterns come first, and the newer of two equal counts. The cap of 30
  // applies before unreadable rows are skipped, so fewer may be returned.
  auto stmt = conn_->db.prepare(
      "SELECT id, pattern_type, trigger_key, nonce, ciphertext, repeat_count, "
      "approved_automation, updated_at\n"
      "FROM learned_patterns WHERE repeat_count >= ?1 ORDER BY repeat_count DESC, updated_at "
      "DESC LIMIT 30");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, static_cast<std::int64_t>(min_repeat));
  std::vector<LearnedPattern> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;  // a stepping failure keeps what was read
    using enum ColumnKind;
    if (!columns_hold(*stmt, 0, {Text, Text, Text, Blob, Blob, Integer, Integer, Text})) continue;
    auto sample = decrypt_field(stmt->column_blob(3), stmt->column_blob(4));
    if (!sample) continue;
    LearnedPattern pattern;
    pattern.id = stmt->column_text(0);
    pattern.pattern_type = stmt->column_text(1);
    pattern.trigger_key = stmt->column_text(2);
    pattern.sample_instruction = std::move(*sample);
    pattern.repeat_count = static_cast<std::uint32_t>(stmt->column_int64(5));
    pattern.approved_automation = stmt->column_int64(6) != 0;
    pattern.updated_at = read_stored_time(stmt->column_text(7));
    out.push_back(std::move(pattern));
  }
  return out;
}

MemoryResult<std::optional<MemoryItem>> TavrixMemory::record_user_correction(
    std::string_view kind, std::string_view text) const {
  if (!learning_on(*this)) return std::nullopt;
  // The kind is checked as well because it becomes part of the tags, which are stored and indexed
  // as plain text. Unlike observe_pattern, a secret here is an error the caller sees.
  if (contains_sensitive_secret(text) || contains_sensitive_secret(kind)) {
    return std::unexpected(MemoryError::sensitive_blocked());
  }
  std::string tags = "correction feedback ";
  tags.append(kind);
  // store_memory takes the connection lock itself, so it must not be held at this point.
  auto stored = store_memory("learned_preference", tags, kCorrectionImportance, text);
  if (!stored) return std::unexpected(std::move(stored).error());
  return std::move(*stored);
}

}  // namespace tavrix::memory
