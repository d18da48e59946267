#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/guard/audit_entry.hpp"
#include "tavrix/guard/guard_decision.hpp"
#include "tavrix/guard/guard_error.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/guard/permission_setting.hpp"
#include "tavrix/guard/trust_rule.hpp"

namespace tavrix::guard {

// The guard: owner of the guard store's single SQLite connection (permissions, trust rules,
// the hash-chained audit log and an unused secrets table) and of the path of its key file.
//
// One instance is shared through std::shared_ptr by the core, the agent and the guard
// commands. Every operation is synchronous, may be called from any thread, and holds the
// connection's lock only while its own statements run. Operations that call other operations
// (set_permission, evaluate_action) release the lock in between, so they are not atomic
// against other callers. Failures come back as GuardError; nothing throws.
class TavrixGuard {
 public:
  static constexpr std::string_view kStoreFileName = "tavrix_guard.sqlite";
  static constexpr std::string_view kKeyFileName = "vault.key";
  static constexpr std::size_t kMasterKeySize = 32;

  // Opens (creating when missing) data_dir/tavrix_guard.sqlite for reading and writing and runs
  // the schema batch, which leaves an existing store unchanged. The key path is
  // data_dir/vault.key; the key file is not touched here (see ensure_master_key). The folder
  // must exist. Fails with Database.
  static GuardResult<std::shared_ptr<TavrixGuard>> open(const std::filesystem::path& data_dir);
  // The same with explicit paths for the store and the key file.
  static GuardResult<std::shared_ptr<TavrixGuard>> open(const std::filesystem::path& store_path,
                                                        std::filesystem::path key_path);

  TavrixGuard(const TavrixGuard&) = delete;
  TavrixGuard& operator=(const TavrixGuard&) = delete;

  [[nodiscard]] const std::filesystem::path& key_path() const { return key_path_; }

  // --- Permissions -----------------------------------------------------------------------

  // Inserts the default row of every scope that has none, all with one time, in one
  // transaction; existing rows keep their flag, description and time. A failing row ends it
  // with Database and leaves the table as it was.
  GuardResult<void> seed_default_permissions() const;
  // Whether the scope's row says granted (any non-zero value). No row gives false.
  GuardResult<bool> is_permission_granted(PermissionScope scope) const;
  // Sets the scope's flag and time, then appends a "grant_permission" or "revoke_permission"
  // audit record. A scope without a row changes nothing but still succeeds and is audited. The
  // audit record's own failure is dropped. Fails with Database when the update fails (and then
  // writes no audit record).
  GuardResult<void> set_permission(PermissionScope scope, bool granted) const;
  // Every row whose scope is a known store name, in ascending byte order of those names.
  GuardResult<std::vector<PermissionSetting>> list_permissions() const;
  // Returns the 32-byte key in the key file, creating it (mode 0600, atomically through a
  // temporary file) with fresh random bytes when it is missing or of another size. The key
  // protects nothing in the store. Fails with Io.
  GuardResult<base::SecretBytes> ensure_master_key() const;

  // --- Audit log --------------------------------------------------------------------------

  // Appends one hash-chained row and returns it as stored. The previous row's hash is read and
  // the row inserted inside one hold of the lock and one transaction, so concurrent writers
  // form one linear chain. details is written as compact JSON with keys in byte order. Only an
  // empty log starts a chain at "GENESIS"; a failed read of the previous hash fails with
  // Database and stores nothing. Fails with Serialization or Database; nothing is stored then.
  GuardResult<AuditEntry> record_audit(std::string_view module, std::string_view action,
                                       PermissionScope scope, RiskLevel risk,
                                       std::string_view outcome, const base::Json& details) const;
  // Recomputes the chain in id order from the stored texts: (true, rows) when intact, else
  // (false, rows verified before the first broken one). An empty log gives (true, 0). A long
  // log is read in consecutive id runs on up to three extra read-only connections to the same
  // file and threads at once (all under the lock), since every status snapshot pays for this
  // call. Fails with Database when any row cannot be read, even one past a break.
  GuardResult<AuditChainStatus> verify_audit_chain() const;
  // At most `limit` rows, highest id first. Fails with Database.
  GuardResult<std::vector<AuditEntry>> list_audit_logs(std::uint64_t limit) const;

  // --- Trust rules and evaluation ---------------------------------------------------------

  // Stores a new enabled rule with a fresh id and the current time. Neither the pattern nor
  // duplicates are checked, and no audit record is written. Fails with Database.
  GuardResult<TrustRule> add_trust_rule(PermissionScope scope, std::string_view target_pattern,
                                        RiskLevel max_risk) const;
  // Every rule whose scope is a known store name, newest first.
  GuardResult<std::vector<TrustRule>> list_trust_rules() const;
  // Judges one planned action. Denied when the scope is not granted; allowed for ReadOnly and
  // SafeLocal risks; Critical always asks; Consequential is allowed by the newest enabled rule
  // of the same scope with max_risk Consequential or Critical whose pattern is "*" or a
  // case-sensitive substring of the target, and asks otherwise. Writes nothing. Fails with
  // Database when the permission or the rules cannot be read.
  GuardResult<GuardDecision> evaluate_action(PermissionScope scope, RiskLevel risk,
                                             std::string_view target) const;

 private:
  TavrixGuard(base::Database db, std::filesystem::path key_path)
      : db_(std::move(db)), key_path_(std::move(key_path)) {}

  // Guards db_ and readers_: every statement on the store runs under it. Not re-entrant.
  mutable std::mutex mutex_;
  // The store's connection, through which every write goes.
  mutable base::Database db_;
  // Read-only connections that verify_audit_chain uses to read a long log in parallel runs.
  mutable std::vector<base::Database> readers_;
  const std::filesystem::path key_path_;
};

}  // namespace tavrix::guard
