#include <fmt/format.h>

#include <unordered_set>

#include "memory_rows.hpp"
#include "rank_order.hpp"
#include "text_pieces.hpp"

namespace tavrix::memory {

namespace {

constexpr std::size_t kMaxQueryTerms = 6;

// The result being gathered, with the ids already in it.
class RecallList {
 public:
  explicit RecallList(std::size_t limit) : limit_(limit) {}

  [[nodiscard]] bool full() const { return items_.size() >= limit_; }
  [[nodiscard]] bool contains(const std::string& id) const { return ids_.contains(id); }
  void add(MemoryItem item) {
    ids_.insert(item.id);
    items_.push_back(std::move(item));
  }
  void clear() {
    ids_.clear();
    items_.clear();
  }
  std::vector<MemoryItem> take() { return std::move(items_); }

 private:
  std::size_t limit_;
  std::vector<MemoryItem> items_;
  std::unordered_set<std::string> ids_;
};

// Converts a readable row and appends it unless its id is already listed or it does not decrypt.
void add_row(const TavrixMemory& store, RecallList& list, RawMemoryRow raw) {
  if (list.contains(raw.id)) return;
  if (auto item = read_memory_row(store, std::move(raw))) list.add(std::move(*item));
}

// True when every full-text row was written in rank order (see rank_order.hpp). A database whose
// index rows were numbered otherwise is searched with the plain join.
MemoryResult<bool> index_in_rank_order(base::Database& db) {
  auto stmt = db.prepare("SELECT rowid FROM memories_fts WHERE rowid < ?1 LIMIT 1");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, kLowestRankRowid);
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(sqlite_error(has_row.error()));
  return !*has_row;
}

enum class RankedSearch { Done, NeedsJoin };

// The full-text hits read in rank order straight from the index, looked up one by one, stopping
// after `limit` joined rows. Gives NeedsJoin (and adds nothing) when it meets an index row whose
// rank band does not match its memory's importance.
MemoryResult<RankedSearch> ranked_hits(const TavrixMemory& store, base::Database& db,
                                       const std::string& match, std::int64_t limit,
                                       RecallList& list) {
  auto hits = db.prepare(
      "SELECT id, rowid FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rowid DESC");
  if (!hits) return std::unexpected(sqlite_error(hits.error()));
  auto lookup = db.prepare(fmt::format("SELECT {} FROM memories WHERE id = ?1", kMemoryColumns));
  if (!lookup) return std::unexpected(sqlite_error(lookup.error()));
  hits->bind(1, match);

  std::vector<RawMemoryRow> rows;
  std::int64_t joined = 0;
  while (limit < 0 || joined < limit) {
    auto has_hit = hits->step();
    if (!has_hit || !*has_hit) break;  // an unusable query or a stepping failure ends the hits
    const std::int64_t rowid = hits->column_int64(1);
    lookup->reset();
    lookup->clear_bindings();
    lookup->bind(1, hits->column_text(0));
    auto has_memory = lookup->step();
    if (!has_memory) break;
    if (!*has_memory) continue;  // an index row without its memory joins nothing
    ++joined;
    auto raw = read_raw_memory_row(*lookup);
    if (!raw) continue;
    if (rank_band_of(rowid) != importance_order_key(raw->importance)) {
      return RankedSearch::NeedsJoin;
    }
    rows.push_back(std::move(*raw));
  }
  for (RawMemoryRow& raw : rows) add_row(store, list, std::move(raw));
  return RankedSearch::Done;
}

// The full-text hits by joining every match with its memory and sorting: exact for any index, but
// its cost grows with the number of matches.
MemoryResult<void> joined_hits(const TavrixMemory& store, base::Database& db,
                               const std::string& match, std::int64_t limit, RecallList& list) {
  auto stmt = db.prepare(
      "SELECT m.id, m.category, m.tags, m.nonce, m.ciphertext, m.importance, m.created_at, "
      "m.updated_at\nFROM memories m\nJOIN memories_fts f ON m.id = f.id\n"
      "WHERE memories_fts MATCH ?1\nORDER BY m.importance DESC, m.updated_at DESC\nLIMIT ?2");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  stmt->bind(1, match).bind(2, limit);
  while (true) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;
    if (auto raw = read_raw_memory_row(*stmt)) add_row(store, list, std::move(*raw));
  }
  return {};
}

}  // namespace

MemoryResult<std::vector<MemoryItem>> TavrixMemory::retrieve_context(std::string_view query,
                                                                     std::size_t limit) const {
  const std::string match = fts_match_expression(fts_query_terms(query, kMaxQueryTerms));
  // The limit reaches the database as a signed 64-bit value (a huge one reads as "no limit").
  const auto sql_limit = static_cast<std::int64_t>(limit);
  RecallList list(limit);

  std::lock_guard lock(conn_->mutex);
  base::Database& db = conn_->db;
  if (!match.empty()) {
    auto ranked = index_in_rank_order(db);
    if (!ranked) return std::unexpected(std::move(ranked).error());
    bool use_join = !*ranked;
    if (!use_join) {
      auto searched = ranked_hits(*this, db, match, sql_limit, list);
      if (!searched) return std::unexpected(std::move(searched).error());
      use_join = *searched == RankedSearch::NeedsJoin;
    }
    if (use_join) {
      list.clear();
      if (auto joined = joined_hits(*this, db, match, sql_limit, list); !joined) {
        return std::unexpected(std::move(joined).error());
      }
    }
  }
  if (list.full()) return list.take();

  // Top-up: the most important memories, newest first among equals, that are not listed yet.
  auto top = db.prepare(
      fmt::format("SELECT {}\nFROM memories ORDER BY importance DESC, updated_at DESC LIMIT ?1",
                  kMemoryColumns));
  if (!top) return std::unexpected(sqlite_error(top.error()));
  top->bind(1, sql_limit);
  while (!list.full()) {
    auto has_row = top->step();
    if (!has_row || !*has_row) break;
    if (auto raw = read_raw_memory_row(*top)) add_row(*this, list, std::move(*raw));
  }
  return list.take();
}

}  // namespace tavrix::memory
