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

// The rowid of the next full-text row of a memory with `importance` that is written with the
// update time `now`: the next place in the importance's rank band, or, when a memory of that band
// already carries a later update time (the clock was set back, or a stored time lies ahead), a
// place below the ranked rows, which makes recall use the plain join until that row is rewritten.
// The stored time is always `now`. Runs under the connection lock.
MemoryResult<std::int64_t> next_rank_rowid(base::Database& db, float importance,
                                           base::Timestamp now);

}  // namespace tavrix::memory
