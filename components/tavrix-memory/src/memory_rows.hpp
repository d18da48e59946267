#pragma once

#include <optional>
#include <string>

#include "connection.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::memory {

// The columns every memory query selects, in this order.
inline constexpr std::string_view kMemoryColumns =
    "id, category, tags, nonce, ciphertext, importance, created_at, updated_at";

// One stored memory row before decryption.
struct RawMemoryRow {
  std::string id;
  std::string category;
  std::string tags;
  base::Bytes nonce;
  base::Bytes ciphertext;
  float importance = 0.0F;
  std::string created_at;
  std::string updated_at;
};

// Reads the eight memory columns starting at `first`; nullopt when one of them is NULL.
std::optional<RawMemoryRow> read_raw_memory_row(const base::Statement& row, int first = 0);

// Decrypts a raw row into a memory; an unparsable time reads as now. Fails with the decryption's
// error (the caller leaves the row out).
MemoryResult<MemoryItem> read_memory_row(const TavrixMemory& store, RawMemoryRow row);

// Where the next full-text row of a memory with `importance` goes, and the update time to write
// with it: `now`, or one nanosecond past the newest update time already in the band when the
// clock does not read later, so that times strictly increase within a band. Runs under the
// connection lock.
struct RankSlot {
  std::int64_t rowid = 0;
  base::Timestamp time;
};
MemoryResult<RankSlot> next_rank_slot(base::Database& db, float importance, base::Timestamp now);

}  // namespace tavrix::memory
