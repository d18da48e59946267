#include "tavrix/guard/tavrix_guard.hpp"

#include <sys/stat.h>

#include <utility>

#include "store_time.hpp"
#include "tavrix/base/files.hpp"

namespace tavrix::guard {
namespace {

// Run every time the guard is built; IF NOT EXISTS leaves an existing store unchanged. The tables
// are made in one transaction: every commit of this store is synced, once is enough.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
BEGIN;
CREATE TABLE IF NOT EXISTS permissions (
  scope TEXT PRIMARY KEY,
  granted INTEGER NOT NULL,
  description TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trust_rules (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  target_pattern TEXT NOT NULL,
  max_risk TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secrets (
  name TEXT PRIMARY KEY,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  module TEXT NOT NULL,
  action TEXT NOT NULL,
  scope TEXT NOT NULL,
  risk TEXT NOT NULL,
  outcome TEXT NOT NULL,
  details_json TEXT NOT NULL,
  prev_hash TEXT NOT NULL,
  entry_hash TEXT NOT NULL
);
COMMIT;
)sql";

// A key file is 32 bytes; anything longer is replaced, so there is no need to read more.
constexpr std::size_t kKeyFileReadCap = 4096;

}  // namespace

GuardResult<std::shared_ptr<TavrixGuard>> TavrixGuard::open(const std::filesystem::path& data_dir) {
  return open(data_dir / kStoreFileName, data_dir / kKeyFileName);
}

GuardResult<std::shared_ptr<TavrixGuard>> TavrixGuard::open(const std::filesystem::path& store_path,
                                                            std::filesystem::path key_path) {
  auto db = TAVRIX_TRY_MAP(base::Database::open(store_path, base::SqliteOpen::ReadWriteCreate),
                           GuardError::from_database);
  TAVRIX_TRY_MAP(db.exec(kSchema), GuardError::from_database);
  return std::shared_ptr<TavrixGuard>(new TavrixGuard(std::move(db), std::move(key_path)));
}

GuardResult<void> TavrixGuard::seed_default_permissions() const {
  std::lock_guard lock(mutex_);
  const std::string now = detail::stored_time_now();
  // One transaction, one commit: the store syncs every commit, and a first start would
  // otherwise wait for fourteen of them.
  return db_.transaction([&]() -> GuardResult<void> {
    auto insert = TAVRIX_TRY_MAP(
        db_.prepare("INSERT OR IGNORE INTO permissions (scope, granted, description, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4)"),
        GuardError::from_database);
    for (PermissionScope scope : kAllScopes) {
      insert.bind(1, store_name(scope))
          .bind(2, granted_by_default(scope) ? 1 : 0)
          .bind(3, default_description(scope))
          .bind(4, now);
      TAVRIX_TRY_MAP(insert.run(), GuardError::from_database);
    }
    return {};
  });
}

GuardResult<bool> TavrixGuard::is_permission_granted(PermissionScope scope) const {
  std::lock_guard lock(mutex_);
  auto select = TAVRIX_TRY_MAP(db_.prepare("SELECT granted FROM permissions WHERE scope = ?1"),
                               GuardError::from_database);
  select.bind(1, store_name(scope));
  const bool has_row = TAVRIX_TRY_MAP(select.step(), GuardError::from_database);
  return has_row && select.column_int64(0) != 0;
}

GuardResult<void> TavrixGuard::set_permission(PermissionScope scope, bool granted) const {
  const std::string now = detail::stored_time_now();
  {
    std::lock_guard lock(mutex_);
    auto update = TAVRIX_TRY_MAP(
        db_.prepare("UPDATE permissions SET granted = ?1, updated_at = ?2 WHERE scope = ?3"),
        GuardError::from_database);
    update.bind(1, granted ? 1 : 0).bind(2, now).bind(3, store_name(scope));
    TAVRIX_TRY_MAP(update.run(), GuardError::from_database);
  }
  // The lock is not re-entrant, so the audit record takes it afresh. Its failure never undoes
  // the change the user asked for.
  base::Json details = {{"scope", store_name(scope)}, {"granted", granted}};
  (void)record_audit("tavrix-guard", granted ? "grant_permission" : "revoke_permission", scope,
                     RiskLevel::SafeLocal, "updated", details);
  return {};
}

GuardResult<std::vector<PermissionSetting>> TavrixGuard::list_permissions() const {
  std::lock_guard lock(mutex_);
  auto select =
      TAVRIX_TRY_MAP(db_.prepare("SELECT scope, granted, description, updated_at FROM permissions "
                                 "ORDER BY scope ASC"),
                     GuardError::from_database);
  std::vector<PermissionSetting> settings;
  while (TAVRIX_TRY_MAP(select.step(), GuardError::from_database)) {
    auto scope = parse_permission_scope(select.column_text(0));
    if (!scope) continue;
    settings.push_back(PermissionSetting{
        .scope = *scope,
        .granted = select.column_int64(1) != 0,
        .description = select.column_text(2),
        .updated_at = detail::parse_stored_time(select.column_text(3)),
    });
  }
  return settings;
}

GuardResult<base::SecretBytes> TavrixGuard::ensure_master_key() const {
  struct stat info {};
  if (::stat(key_path_.c_str(), &info) == 0) {
    // A key kept elsewhere behind a link is read through it; replacing never follows one.
    auto existing = base::read_file(key_path_, kKeyFileReadCap, base::FinalLink::Follow);
    if (existing) {
      base::SecretBytes key(*existing);
      base::secure_zero(*existing);
      if (key.size() == kMasterKeySize) return key;
    } else if (existing.error().kind() != base::ErrorKind::TooLarge) {
      return std::unexpected(GuardError::from_io(existing.error()));
    }
  }

  // Missing or of the wrong size: a fresh key, written to a 0600 temporary file and renamed
  // over the old one, so the key is never readable by others and never half-written.
  base::SecretBytes key(kMasterKeySize);
  TAVRIX_TRY_MAP(base::random_bytes(key.span()), GuardError::from_io);
  TAVRIX_TRY_MAP(base::write_file_atomic(key_path_, key.view(), 0600), GuardError::from_io);
  std::error_code ignored;
  std::filesystem::permissions(
      key_path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ignored);
  return key;
}

}  // namespace tavrix::guard
