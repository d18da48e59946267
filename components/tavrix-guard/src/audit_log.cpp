#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "audit_chain.hpp"
#include "store_time.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/guard/audit_entry.hpp"
#include "tavrix/guard/tavrix_guard.hpp"

namespace tavrix::guard {
namespace {

constexpr std::string_view kAuditColumns = detail::kAuditHashedColumns;

// Logs shorter than this are verified on the store's own connection alone; longer ones are cut
// into runs of at least this many ids, each read on a connection and thread of its own.
constexpr std::int64_t kMinIdsPerRun = 4096;
constexpr std::size_t kMaxRuns = 4;

}  // namespace

std::string compute_entry_hash(std::string_view timestamp, std::string_view module,
                               std::string_view action, std::string_view scope,
                               std::string_view risk, std::string_view outcome,
                               std::string_view details_json, std::string_view prev_hash) {
  std::string joined;
  for (std::string_view field :
       {timestamp, module, action, scope, risk, outcome, details_json, prev_hash}) {
    joined.append(field);
    joined.push_back('|');
  }
  return base::sha256_hex(base::as_bytes(joined));
}

GuardResult<AuditEntry> TavrixGuard::record_audit(std::string_view module, std::string_view action,
                                                  PermissionScope scope, RiskLevel risk,
                                                  std::string_view outcome,
                                                  const base::Json& details) const {
  std::string details_json;
  try {
    details_json = base::dump_compact(details);
  } catch (const std::exception& error) {
    return std::unexpected(GuardError::serialization(error.what()));
  }

  std::lock_guard lock(mutex_);
  // Reading the newest hash and inserting happen in one hold of the lock (writers of this
  // process) and one immediate transaction (any other connection to the file), so the chain
  // stays linear.
  return db_.transaction([&]() -> GuardResult<AuditEntry> {
    auto newest =
        TAVRIX_TRY_MAP(db_.prepare("SELECT entry_hash FROM audit_logs ORDER BY id DESC LIMIT 1"),
                       GuardError::from_database);
    // Only an empty log starts a chain; a failed read is an error, never a silent new chain
    // that every later verification would report as broken.
    const bool has_previous = TAVRIX_TRY_MAP(newest.step(), GuardError::from_database);
    AuditEntry entry{
        .id = 0,
        .timestamp = detail::stored_time_now(),
        .module = std::string(module),
        .action = std::string(action),
        .scope = std::string(store_name(scope)),
        .risk = std::string(variant_name(risk)),
        .outcome = std::string(outcome),
        .details_json = std::move(details_json),
        .prev_hash = has_previous ? newest.column_text(0) : std::string(kGenesisHash),
        .entry_hash = {},
    };
    entry.entry_hash =
        compute_entry_hash(entry.timestamp, entry.module, entry.action, entry.scope, entry.risk,
                           entry.outcome, entry.details_json, entry.prev_hash);

    auto insert =
        TAVRIX_TRY_MAP(db_.prepare("INSERT INTO audit_logs (" + std::string(kAuditColumns) +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
                       GuardError::from_database);
    insert.bind(1, entry.timestamp)
        .bind(2, entry.module)
        .bind(3, entry.action)
        .bind(4, entry.scope)
        .bind(5, entry.risk)
        .bind(6, entry.outcome)
        .bind(7, entry.details_json)
        .bind(8, entry.prev_hash)
        .bind(9, entry.entry_hash);
    TAVRIX_TRY_MAP(insert.run(), GuardError::from_database);
    entry.id = db_.last_insert_rowid();
    return entry;
  });
}

GuardResult<AuditChainStatus> TavrixGuard::verify_audit_chain() const {
  std::lock_guard lock(mutex_);
  // Read-only connections for long logs, opened on first need and kept. They open the file that
  // the store's connection has open, by the absolute name SQLite reports for it, never a path
  // that could now name another file. Without them (a store in memory, or a file that cannot be
  // opened read-only) the store's own connection reads everything.
  const char* const store_file = sqlite3_db_filename(db_.handle(), "main");
  const auto readers = [this, store_file](std::size_t wanted) {
    while (store_file != nullptr && *store_file != '\0' && readers_.size() < wanted) {
      auto reader = base::Database::open(store_file, base::SqliteOpen::ReadOnly);
      if (!reader) break;
      readers_.push_back(std::move(reader).value());
    }
    return std::span<base::Database>(readers_).first(std::min(wanted, readers_.size()));
  };
  return TAVRIX_TRY_MAP(detail::verify_chain(db_, readers, kMaxRuns, kMinIdsPerRun),
                        GuardError::from_database);
}

GuardResult<std::vector<AuditEntry>> TavrixGuard::list_audit_logs(std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  auto select = TAVRIX_TRY_MAP(db_.prepare("SELECT id, " + std::string(kAuditColumns) +
                                           " FROM audit_logs ORDER BY id DESC LIMIT ?1"),
                               GuardError::from_database);
  // SQLite reads a negative LIMIT as "no limit"; clamp so a huge unsigned limit means the same.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  select.bind(1, static_cast<std::int64_t>(std::min(limit, kMaxLimit)));
  std::vector<AuditEntry> entries;
  while (TAVRIX_TRY_MAP(select.step(), GuardError::from_database)) {
    entries.push_back(AuditEntry{
        .id = select.column_int64(0),
        .timestamp = select.column_text(1),
        .module = select.column_text(2),
        .action = select.column_text(3),
        .scope = select.column_text(4),
        .risk = select.column_text(5),
        .outcome = select.column_text(6),
        .details_json = select.column_text(7),
        .prev_hash = select.column_text(8),
        .entry_hash = select.column_text(9),
    });
  }
  return entries;
}

}  // namespace tavrix::guard
