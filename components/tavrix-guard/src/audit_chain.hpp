#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/guard/audit_entry.hpp"

namespace tavrix::guard::detail {

// The columns of audit_logs that the entry hash covers, then entry_hash itself.
inline constexpr std::string_view kAuditHashedColumns =
    "timestamp, module, action, scope, risk, outcome, details_json, prev_hash, entry_hash";

// What one run of consecutive rows (in id order) showed on its own. The link of its first row
// to the row before the run is left to the caller (join_chain_ranges).
struct ChainRange {
  std::uint64_t verified = 0;  // rows that verified before the first broken one in the run
  bool broken = false;         // a row's hash, or a link inside the run, did not match
  bool empty = true;
  std::string first_prev;  // prev_hash of the run's first row
  std::string last_hash;   // entry_hash of the run's last row (when not broken)
};

// Reads the rows with first_id <= id <= last_id in id order on `db` and checks each one's hash
// over its stored texts (as UTF-8) and, from the second row on, its link to the row before.
// Checks nothing past the first broken row but still reads to the end of the run, so that a
// row that cannot be read fails it with the database's error.
base::Result<ChainRange> verify_chain_range(base::Database& db, std::int64_t first_id,
                                            std::int64_t last_id);

// Joins consecutive runs, in id order, into the chain's verdict: the first run must start at
// "GENESIS" and every later one at the last hash of the one before.
AuditChainStatus join_chain_ranges(std::span<const ChainRange> ranges);

// Hands out up to `wanted` further connections to the store (fewer when it cannot open them).
using ReaderSource = std::function<std::span<base::Database>(std::size_t wanted)>;

// Verifies the whole log. The id range is cut into up to max_runs consecutive runs of at least
// min_ids_per_run ids each; the first run is read on `main` by the calling thread and every
// other run on a reader connection of its own, on its own thread, and the runs are then
// joined. Readers are asked for only when the log is long enough to be cut. The caller holds
// whatever lock guards `main` and the readers. Fails with the first database error.
base::Result<AuditChainStatus> verify_chain(base::Database& main, const ReaderSource& readers,
                                            std::size_t max_runs, std::int64_t min_ids_per_run);

}  // namespace tavrix::guard::detail
