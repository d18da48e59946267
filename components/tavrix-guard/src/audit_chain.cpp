#include "audit_chain.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrix::guard::detail {
namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

base::Error sqlite_error(sqlite3* handle) {
  return {base::ErrorKind::Sqlite, sqlite3_errmsg(handle)};
}

// A column's text as UTF-8, valid until the next step. In a UTF-8 store (every store the guard
// creates) the bytes are read in place as a blob, without the NUL-terminated copy that reading
// them as text may make; a store kept in UTF-16 has them converted, as any text reader would.
std::string_view column_utf8(sqlite3_stmt* statement, int column, bool utf8_store) {
  const void* data = utf8_store ? sqlite3_column_blob(statement, column)
                                : static_cast<const void*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

base::Result<bool> is_utf8_store(base::Database& db) {
  const auto encoding = TAVRIX_TRY(db.query_text("PRAGMA encoding"));
  return encoding == "UTF-8";
}

// The entry hash of row after row with one digest context, which costs far less per row than a
// fresh context each time.
class RowHasher {
 public:
  RowHasher() : ctx_(EVP_MD_CTX_new()) {}
  ~RowHasher() { EVP_MD_CTX_free(ctx_); }
  RowHasher(const RowHasher&) = delete;
  RowHasher& operator=(const RowHasher&) = delete;

  base::Result<base::Sha256Digest> digest(std::span<const std::string_view, 8> fields) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    base::Sha256Digest digest{};
    unsigned int size = 0;
    bool ok =
        ctx_ != nullptr && sha256 != nullptr && EVP_DigestInit_ex2(ctx_, sha256, nullptr) == 1;
    for (std::string_view field : fields) {
      ok = ok && EVP_DigestUpdate(ctx_, field.data(), field.size()) == 1 &&
           EVP_DigestUpdate(ctx_, "|", 1) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx_, digest.data(), &size) == 1 && size == digest.size();
    if (!ok) return std::unexpected(base::Error(base::ErrorKind::Crypto, "SHA-256 failed"));
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Whether `text` is exactly the lowercase hexadecimal form of `digest`.
bool equals_lower_hex(const base::Sha256Digest& digest, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (text.size() != digest.size() * 2) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (text[2 * i] != kHex[digest[i] >> 4] || text[2 * i + 1] != kHex[digest[i] & 0x0f]) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<ChainRange> verify_chain_range(base::Database& db, std::int64_t first_id,
                                            std::int64_t last_id) {
  // The hot loop of every status snapshot, so it reads the columns in place through the
  // connection's own handle instead of copying each one out.
  sqlite3* handle = db.handle();
  const bool utf8_store = TAVRIX_TRY(is_utf8_store(db));
  const std::string sql = "SELECT " + std::string(kAuditHashedColumns) +
                          " FROM audit_logs WHERE id >= ?1 AND id <= ?2 ORDER BY id ASC";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(sqlite_error(handle));
  }
  const RawStatement select(raw);
  if (sqlite3_bind_int64(raw, 1, first_id) != SQLITE_OK ||
      sqlite3_bind_int64(raw, 2, last_id) != SQLITE_OK) {
    return std::unexpected(sqlite_error(handle));
  }

  ChainRange range;
  RowHasher hasher;
  std::array<std::string_view, 9> texts;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    // Past a break the rows are still stepped through: a row that cannot be read fails the
    // whole verification, wherever it lies.
    if (range.broken) continue;
    for (std::size_t column = 0; column < texts.size(); ++column) {
      texts[column] = column_utf8(raw, static_cast<int>(column), utf8_store);
    }
    const std::string_view prev_hash = texts[7];
    const std::string_view entry_hash = texts[8];
    if (range.empty) {
      range.empty = false;
      range.first_prev = prev_hash;
    } else if (prev_hash != range.last_hash) {
      range.broken = true;
      continue;
    }
    // An exact comparison with the lowercase form: an upper-cased stored hash is a break.
    const auto digest = hasher.digest(std::span(texts).first<8>());
    if (!digest) return std::unexpected(digest.error());
    if (!equals_lower_hex(*digest, entry_hash)) {
      range.broken = true;
      continue;
    }
    range.last_hash = entry_hash;
    ++range.verified;
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(handle));
  return range;
}

AuditChainStatus join_chain_ranges(std::span<const ChainRange> ranges) {
  std::string_view expected_prev = kGenesisHash;
  AuditChainStatus status{.valid = true, .count = 0};
  for (const ChainRange& range : ranges) {
    if (range.empty) continue;
    if (range.first_prev != expected_prev) return {.valid = false, .count = status.count};
    status.count += range.verified;
    if (range.broken) return {.valid = false, .count = status.count};
    expected_prev = range.last_hash;
  }
  return status;
}

base::Result<AuditChainStatus> verify_chain(base::Database& main, const ReaderSource& reader_source,
                                            std::size_t max_runs, std::int64_t min_ids_per_run) {
  auto bounds = TAVRIX_TRY(
      main.prepare("SELECT (SELECT min(id) FROM audit_logs), (SELECT max(id) FROM audit_logs)"));
  if (!TAVRIX_TRY(bounds.step()) || bounds.is_null(0)) return AuditChainStatus{};
  const std::int64_t first_id = bounds.column_int64(0);
  const std::int64_t last_id = bounds.column_int64(1);

  // Runs are cut by id; gaps (deleted rows) only make some runs shorter or empty. Ids that the
  // database assigned are positive and dense; a hand-edited table with other ids is read in
  // one run, which is always right.
  constexpr std::int64_t kMaxSpan = std::int64_t{1} << 48;
  const bool ordinary_ids = first_id > 0 && last_id - first_id < kMaxSpan;
  const std::int64_t span = ordinary_ids ? last_id - first_id + 1 : 1;
  std::size_t runs = static_cast<std::size_t>(
      std::clamp<std::int64_t>(span / std::max<std::int64_t>(min_ids_per_run, 1), 1,
                               static_cast<std::int64_t>(std::max<std::size_t>(max_runs, 1))));
  std::span<base::Database> readers;
  if (runs > 1) {
    readers = reader_source(runs - 1);
    runs = std::min(runs, readers.size() + 1);
  }
  const std::int64_t step = span / static_cast<std::int64_t>(runs);
  const auto run_first = [&](std::size_t i) {
    return i == 0 ? first_id : first_id + step * static_cast<std::int64_t>(i);
  };
  const auto run_last = [&](std::size_t i) {
    return i + 1 == runs ? last_id : run_first(i + 1) - 1;
  };

  std::vector<base::Result<ChainRange>> results(runs);
  const auto verify_run = [&](std::size_t i) {
    results[i] = verify_chain_range(i == 0 ? main : readers[i - 1], run_first(i), run_last(i));
  };
  {
    std::vector<std::jthread> workers;
    std::size_t next = 1;
    try {
      for (; next < runs; ++next) workers.emplace_back(verify_run, next);
    } catch (const std::system_error&) {
      // No thread to be had: the remaining runs are read here, one after another.
      for (; next < runs; ++next) verify_run(next);
    }
    verify_run(0);
  }  // joins the workers

  std::vector<ChainRange> ranges;
  ranges.reserve(runs);
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result).error());
    ranges.push_back(std::move(result).value());
  }
  return join_chain_ranges(ranges);
}

}  // namespace tavrix::guard::detail
