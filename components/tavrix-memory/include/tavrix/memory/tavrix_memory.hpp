#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/memory/memory_error.hpp"
#include "tavrix/memory/records.hpp"
#include "tavrix/memory/secret_filter.hpp"

namespace tavrix::memory {

// One text field as stored: a fresh 12-byte nonce and the ChaCha20-Poly1305 ciphertext with its
// 16-byte tag appended.
struct EncryptedField {
  base::Bytes nonce;
  base::Bytes ciphertext;
};

// The file names the store uses inside the data folder.
inline constexpr std::string_view kMemoryDbFileName = "tavrix_memory.sqlite";
inline constexpr std::string_view kMemoryKeyFileName = "memory.key";

// The assistant's local memory: one SQLite database (WAL mode) whose texts are encrypted field by
// field under the 32-byte key of a key file beside it. The key is read from its file on every
// use and never kept.
//
// A TavrixMemory value holds its two paths and a shared handle to the one connection and the
// mutex around it; copies share that connection, which lives as long as the last copy. Every
// method may be called from any thread at once: each takes the connection lock for its own
// statements only (composite operations take it once per inner step) and blocks the caller
// until done. Encryption runs before the lock is taken. No method throws.
class TavrixMemory {
 public:
  // Opens (creating when absent) the database at `db_path` read-write with a 5-second busy
  // time-out, runs the schema (WAL, synchronous NORMAL, the tables and indexes, all IF NOT
  // EXISTS), and makes sure the key file at `key_path` exists: a missing one is created
  // exclusively with mode 0600 and 32 random bytes. Fails with Sqlite for the database and with
  // Io for the key file (including a key file that does not hold exactly 32 bytes, which is left
  // untouched).
  static MemoryResult<TavrixMemory> open(const std::filesystem::path& db_path,
                                         const std::filesystem::path& key_path);

  [[nodiscard]] const std::filesystem::path& db_path() const { return db_path_; }
  [[nodiscard]] const std::filesystem::path& key_path() const { return key_path_; }

  // ---- key and field encryption ----

  // Reads the key file afresh and returns its 32 bytes; creates it (exclusively, mode 0600,
  // random bytes) when it is missing. A file of another length is never overwritten: Io.
  [[nodiscard]] MemoryResult<base::SecretBytes> ensure_key() const;
  // Encrypts the UTF-8 bytes of `text` under the current key with a new random nonce and empty
  // associated data. Fails with the key's Io error or with Crypto.
  [[nodiscard]] MemoryResult<EncryptedField> encrypt_field(std::string_view text) const;
  // Verifies and decrypts one field. Crypto for a nonce that is not 12 bytes (checked before the
  // key is read), a ciphertext shorter than the tag, a tag mismatch or a text that is not UTF-8;
  // Io when the key file cannot be read.
  [[nodiscard]] MemoryResult<std::string> decrypt_field(base::ByteView nonce,
                                                        base::ByteView ciphertext) const;

  // ---- preferences and statistics ----

  // The value stored under `key`, or nullopt when there is none.
  [[nodiscard]] MemoryResult<std::optional<std::string>> get_preference(std::string_view key) const;
  // Creates the preference or replaces its value and time.
  [[nodiscard]] MemoryResult<void> set_preference(std::string_view key,
                                                  std::string_view value) const;
  // Every preference; a failure on any row fails the whole call.
  [[nodiscard]] MemoryResult<std::map<std::string, std::string>> list_preferences() const;
  // Inserts the ten default preferences that are missing, all with one shared time; existing
  // rows keep their values.
  [[nodiscard]] MemoryResult<void> seed_default_preferences() const;
  // Counts and sizes. Fails only when one of the memory, turn or preference counts fails; the
  // pattern count falls back to 0, learning to true, the file size to 0.
  [[nodiscard]] MemoryResult<MemoryStats> stats() const;

  // ---- memories ----

  // Stores a new memory (no secret filter: the caller decides). Its index row holds the words
  // of the tags and, unless the content looks like a secret, of the content. Both rows are
  // written in one transaction.
  [[nodiscard]] MemoryResult<MemoryItem> store_memory(std::string_view category,
                                                      std::string_view tags, float importance,
                                                      std::string_view content) const;
  // Replaces category, tags and content (and the index row) of the memory `id`, keeping its
  // importance and creation time. SensitiveBlocked when the content looks like a secret, before
  // anything changes; nullopt when no memory has the id.
  [[nodiscard]] MemoryResult<std::optional<MemoryItem>> update_memory(
      std::string_view id, std::string_view category, std::string_view tags,
      std::string_view content) const;
  // Removes the memory and its index row; false when no memory had the id.
  [[nodiscard]] MemoryResult<bool> delete_memory(std::string_view id) const;
  // The most recently updated memories first, at most `limit` (a negative limit lists all).
  // Rows that cannot be read or decrypted are left out.
  [[nodiscard]] MemoryResult<std::vector<MemoryItem>> list_memories(std::int64_t limit) const;
  // Removes every memory, its index and every learned pattern, in one transaction. Turns,
  // preferences and checkpoints stay.
  [[nodiscard]] MemoryResult<void> clear_all_memories() const;

  // ---- recall ----

  // Up to `limit` memories for a request: full-text prefix matches of the request's first six
  // words (two bytes or longer), most important and most recent first, then the most important
  // other memories to fill up. Never a duplicate, never a row that does not decrypt.
  [[nodiscard]] MemoryResult<std::vector<MemoryItem>> retrieve_context(std::string_view query,
                                                                       std::size_t limit) const;

  // ---- export ----

  // The plain-text export document: product, exported_at_utc, learning_enabled, the 500 most
  // recently updated memories, the learned patterns and every preference; every object's keys in
  // ascending order, importance widened to double precision.
  [[nodiscard]] MemoryResult<base::Json> export_memories_json() const;

  // ---- conversation turns ----

  // Appends one turn; `metadata` is stored as compact JSON text.
  [[nodiscard]] MemoryResult<ConversationTurn> record_turn(std::string_view session_id,
                                                           std::string_view role,
                                                           std::string_view content,
                                                           const base::Json& metadata) const;
  // The newest `limit` readable turns of `session_id`, oldest first.
  [[nodiscard]] MemoryResult<std::vector<ConversationTurn>> list_recent_turns(
      std::string_view session_id, std::uint64_t limit) const;
  // Deletes every turn of every conversation.
  [[nodiscard]] MemoryResult<void> clear_history() const;

  // ---- learned patterns and user corrections ----

  // Counts one observation of `trigger` (trimmed and lower-cased into the trigger key) and keeps
  // `sample` as its latest sample. nullopt, without an error, when learning is off, the sample
  // looks like a secret, the key is shorter than 3 bytes or the row cannot be read back.
  [[nodiscard]] MemoryResult<std::optional<LearnedPattern>> observe_pattern(
      std::string_view pattern_type, std::string_view trigger, std::string_view sample) const;
  // Up to 30 patterns seen at least `min_repeat` times, most repeated first, then newest first.
  [[nodiscard]] MemoryResult<std::vector<LearnedPattern>> list_learned_patterns(
      std::uint32_t min_repeat) const;
  // Stores a user correction as a memory of category "learned_preference", tags
  // "correction feedback <kind>", importance 0.95. nullopt when learning is off;
  // SensitiveBlocked when the text or the kind looks like a secret.
  [[nodiscard]] MemoryResult<std::optional<MemoryItem>> record_user_correction(
      std::string_view kind, std::string_view text) const;

  // ---- task checkpoints ----

  // Creates or replaces the checkpoint of `task_id`.
  [[nodiscard]] MemoryResult<void> save_task_checkpoint(std::string_view task_id,
                                                        std::string_view status,
                                                        std::string_view payload) const;
  // The `limit` most recently saved readable checkpoints, newest first.
  [[nodiscard]] MemoryResult<std::vector<TaskCheckpoint>> load_task_checkpoints(
      std::uint64_t limit) const;
  // Removes the checkpoint of `task_id`; succeeds also when there is none.
  [[nodiscard]] MemoryResult<void> delete_task_checkpoint(std::string_view task_id) const;

 private:
  struct Connection;
  TavrixMemory(std::filesystem::path db_path, std::filesystem::path key_path,
               std::shared_ptr<Connection> conn);

  std::filesystem::path db_path_;
  std::filesystem::path key_path_;
  std::shared_ptr<Connection> conn_;  // the one connection and the mutex that guards it
};

}  // namespace tavrix::memory
