/*
 * Tests what the guard keeps on disk: the permission rows, the hash-chained audit log that
 * set_permission extends, and the master key file. Each test gets a seeded store in its own
 * temporary folder; changes go through the guard, while raw SQL on a second connection checks the
 * stored text or plants rows the guard would not write. Reopening seeds again, so a seed must
 * leave existing rows alone. The key tests work on a file that ensure_master_key reads, or creates
 * on demand.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "guard_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/files.hpp"

namespace tavrix::guard {
namespace {

using testing::GuardStoreTest;
using testing::ok;

// One expected row of a new store. The table is compared by index, so its order is part of the
// test, unlike the declaration order used in seeding.
struct DefaultRow {
  PermissionScope scope;
  bool granted;
  std::string_view description;
};

// A new store, in the byte order of the store names.
const DefaultRow kDefaults[] = {
    {PermissionScope::AccessibilityInput, false,
     "OS UI interaction and keyboard/mouse automation (requires OS grant)"},
    {PermissionScope::AppLaunch, true, "Open permitted installed applications"},
    {PermissionScope::EmailRead, false, "Read inbox summaries from local Mail client"},
    {PermissionScope::EmailSend, true,
     "Draft & send emails (always requires confirmation unless trust rule)"},
    {PermissionScope::FileDelete, false, "Delete files permanently (strictly gated)"},
    {PermissionScope::FileRead, true, "Read user files and directories when requested"},
    {PermissionScope::FileWrite, true,
     "Create documents or organize files (reversible + confirmation gated)"},
    {PermissionScope::MessagingRead, false, "Read permitted message notifications / summaries"},
    {PermissionScope::MessagingSend, true,
     "Prepare & send messages (always requires confirmation unless trust rule)"},
    {PermissionScope::Microphone, true,
     "Capture audio when user activates Dovra Tavrix voice input"},
    {PermissionScope::P2PSync, false, "Encrypted peer-to-peer device synchronization"},
    {PermissionScope::SpeechRecognition, true, "Offline Whisper.cpp / OS speech transcription"},
    {PermissionScope::SystemAdmin, false, "System settings or privileged shell operations"},
    {PermissionScope::WebBrowse, true, "Direct internet search & research in Online mode"},
};

using PermissionsTest = GuardStoreTest;

TEST_F(PermissionsTest, NewStoreListsFourteenDefaultsInByteOrderOfTheStoreNames) {
  const auto listed = ok(guard().list_permissions());
  ASSERT_EQ(listed.size(), std::size(kDefaults));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(store_name(kDefaults[i].scope));
    EXPECT_EQ(listed[i].scope, kDefaults[i].scope);
    EXPECT_EQ(listed[i].granted, kDefaults[i].granted);
    EXPECT_EQ(listed[i].description, kDefaults[i].description);
    EXPECT_EQ(listed[i].updated_at, listed[0].updated_at) << "seeding uses one time";
    EXPECT_EQ(ok(guard().is_permission_granted(kDefaults[i].scope)), kDefaults[i].granted);
  }
  EXPECT_EQ(std::ranges::count_if(listed, [](const auto& row) { return row.granted; }), 8);
  const std::string stored = query("SELECT updated_at FROM permissions WHERE scope = 'p2p_sync'");
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  // The inner query sorts the names before group_concat joins them, and the LIKE filter leaves out
  // SQLite's internal tables.
  EXPECT_EQ(query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = "
                  "'table' AND name NOT LIKE 'sqlite%' ORDER BY name)"),
            "audit_logs,permissions,secrets,trust_rules");
  // WAL mode is recorded in the database file, so this separate connection reports what the guard
  // set.
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
}

TEST_F(PermissionsTest, ChangesSurviveReopeningAndSeedingOnlyRestoresMissingRows) {
  ok(guard().set_permission(PermissionScope::FileRead, false));
  ok(guard().set_permission(PermissionScope::P2PSync, true));
  // One row is edited and one deleted, to tell the two duties of the next seed apart: it must keep
  // 'edited' and its 2024 time, and put system_admin back.
  sql("UPDATE permissions SET description = 'edited', updated_at = '2024-01-02T03:04:05+00:00' "
      "WHERE scope = 'web_browse';"
      "DELETE FROM permissions WHERE scope = 'system_admin';");

  reopen();

  EXPECT_FALSE(ok(guard().is_permission_granted(PermissionScope::FileRead)));
  EXPECT_TRUE(ok(guard().is_permission_granted(PermissionScope::P2PSync)));
  EXPECT_EQ(query("SELECT granted FROM permissions WHERE scope = 'p2p_sync'"), "1");
  const auto listed = ok(guard().list_permissions());
  ASSERT_EQ(listed.size(), 14u);
  // Returns a copy of the row for a scope, which must be in the listing because the result of find
  // is dereferenced directly.
  const auto row = [&](PermissionScope scope) {
    return *std::ranges::find(listed, scope, &PermissionSetting::scope);
  };
  EXPECT_EQ(row(PermissionScope::WebBrowse).description, "edited");
  EXPECT_EQ(row(PermissionScope::WebBrowse).updated_at,
            *base::parse_rfc3339("2024-01-02T03:04:05Z"));
  EXPECT_FALSE(row(PermissionScope::SystemAdmin).granted) << "deleted row back with its default";
}

TEST_F(PermissionsTest, EachChangeAppendsAnAuditRowHashedOverTheBarJoinedText) {
  // Both calls ask for the value the seeded row already has, and each still appends an audit row.
  ok(guard().set_permission(PermissionScope::FileRead, true));
  ok(guard().set_permission(PermissionScope::P2PSync, false));

  const auto rows = ok(guard().list_audit_logs(10));
  ASSERT_EQ(rows.size(), 2u);
  const AuditEntry& grant = rows[1];
  const AuditEntry& revoke = rows[0];

  EXPECT_EQ(grant.module, "tavrix-guard");
  EXPECT_EQ(grant.action, "grant_permission");
  EXPECT_EQ(grant.scope, "file_read");
  EXPECT_EQ(grant.risk, "SafeLocal");
  EXPECT_EQ(grant.outcome, "updated");
  EXPECT_EQ(grant.details_json, R"({"granted":true,"scope":"file_read"})");
  EXPECT_EQ(grant.prev_hash, "GENESIS");
  EXPECT_TRUE(grant.timestamp.ends_with("+00:00")) << grant.timestamp;
  EXPECT_TRUE(base::parse_rfc3339(grant.timestamp).has_value());
  // The hash covers the timestamp exactly as stored, then module, action, scope, risk, outcome,
  // details and previous hash, each followed by a bar, the last one included. Changing the time
  // format, the key order in details_json or a separator would give other hashes.
  EXPECT_EQ(
      grant.entry_hash,
      base::sha256_hex(base::as_bytes(
          grant.timestamp +
          R"(|tavrix-guard|grant_permission|file_read|SafeLocal|updated|{"granted":true,"scope":"file_read"}|GENESIS|)")));

  EXPECT_EQ(revoke.action, "revoke_permission");
  EXPECT_EQ(revoke.scope, "p2p_sync");
  EXPECT_EQ(revoke.details_json, R"({"granted":false,"scope":"p2p_sync"})");
  // This row stores the hash of the one before it, and that hash is also part of its own input,
  // which is what chains the two.
  EXPECT_EQ(revoke.prev_hash, grant.entry_hash);
  EXPECT_EQ(
      revoke.entry_hash,
      base::sha256_hex(base::as_bytes(
          revoke.timestamp +
          R"(|tavrix-guard|revoke_permission|p2p_sync|SafeLocal|updated|{"granted":false,"scope":"p2p_sync"}|)" +
          grant.entry_hash + "|")));
}

TEST_F(PermissionsTest, ListingSkipsUnknownScopesAndReadsOddValuesLeniently) {
  sql("INSERT INTO permissions VALUES ('p2_p_sync', 1, 'wire name', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO permissions VALUES ('FileRead', 1, 'variant name', '2024-01-01T00:00:00Z');"
      "UPDATE permissions SET granted = 5 WHERE scope = 'email_read';"
      "UPDATE permissions SET updated_at = 'yesterday' WHERE scope = 'microphone';"
      "UPDATE permissions SET updated_at = '2025-03-01T10:20:30.5+02:00' WHERE scope = "
      "'file_write';");

  // 'yesterday' cannot be parsed and is read as the current time, so the microphone row must fall
  // between these two readings of the clock.
  const auto before = base::utc_now();
  const auto listed = ok(guard().list_permissions());
  const auto after = base::utc_now();

  ASSERT_EQ(listed.size(), 14u) << "rows with the wire or variant name are left out";
  const auto row = [&](PermissionScope scope) {
    return *std::ranges::find(listed, scope, &PermissionSetting::scope);
  };
  // The stored 5 counts as granted, in the listing and in the single lookup alike.
  EXPECT_TRUE(row(PermissionScope::EmailRead).granted);
  EXPECT_TRUE(ok(guard().is_permission_granted(PermissionScope::EmailRead)));
  EXPECT_GE(row(PermissionScope::Microphone).updated_at, before);
  EXPECT_LE(row(PermissionScope::Microphone).updated_at, after);
  EXPECT_EQ(row(PermissionScope::FileWrite).updated_at,
            *base::parse_rfc3339("2025-03-01T08:20:30.500Z"));
}

TEST_F(PermissionsTest, ChangingAScopeWithoutARowSucceedsChangesNothingAndIsAudited) {
  sql("DELETE FROM permissions WHERE scope = 'file_delete';");

  // set_permission updates an existing row and inserts none, so the call succeeds with 14 - 1 = 13
  // rows left, and a scope without a row reads as not granted.
  ok(guard().set_permission(PermissionScope::FileDelete, true));

  EXPECT_FALSE(ok(guard().is_permission_granted(PermissionScope::FileDelete)));
  EXPECT_EQ(query("SELECT COUNT(*) FROM permissions"), "13");
  const auto rows = ok(guard().list_audit_logs(1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "grant_permission");
  EXPECT_EQ(rows[0].scope, "file_delete");
}

TEST_F(PermissionsTest, StoreFailuresAreDatabaseErrorsAndWriteNoAuditRow) {
  sql("DROP TABLE permissions;");

  // The failed change must leave the log empty, so that the log does not claim a change that was
  // not made.
  const auto set = guard().set_permission(PermissionScope::FileRead, false);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), GuardErrorKind::Database);
  EXPECT_TRUE(set.error().message().starts_with("Database error: ")) << set.error().message();
  EXPECT_NE(set.error().message().find("permissions"), std::string::npos) << set.error().message();
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_logs"), "0");

  EXPECT_EQ(guard().is_permission_granted(PermissionScope::FileRead).error().kind(),
            GuardErrorKind::Database);
  EXPECT_EQ(guard().list_permissions().error().kind(), GuardErrorKind::Database);
  EXPECT_EQ(guard().seed_default_permissions().error().kind(), GuardErrorKind::Database);
}

// --- Key file -------------------------------------------------------------------------------

mode_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so the
  // later comparison with 0600 covers those too.
  return info.st_mode & 07777;
}

// Fills the file with one repeated character so a test can recognise its content by counting. The
// mode 0644 differs from the 0600 expected of a fresh key.
void write_bytes(const std::filesystem::path& path, std::size_t count, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(count, fill);
  std::filesystem::permissions(path, std::filesystem::perms(0644));
}

using MasterKeyTest = GuardStoreTest;

TEST_F(MasterKeyTest, AMissingOrWrongSizedKeyIsReplacedByAFreshPrivateOne) {
  const std::filesystem::path key_path = dir_ / TavrixGuard::kKeyFileName;
  struct Case {
    const char* name;
    std::size_t existing_size;  // 0: no file
  };
  // 31 and 33 bytes lie just either side of the one accepted size of 32.
  for (const Case& c :
       {Case{"missing", 0}, Case{"31 bytes", 31}, Case{"33 bytes", 33}, Case{"large", 100000}}) {
    SCOPED_TRACE(c.name);
    // The previous round left a valid 32-byte key, which would be kept.
    std::filesystem::remove(key_path);
    if (c.existing_size > 0) write_bytes(key_path, c.existing_size, 'k');

    const auto key = ok(guard().ensure_master_key());

    ASSERT_EQ(key.size(), 32u);
    // A count of 32 would mean the old bytes were cut or reused instead of replaced.
    EXPECT_NE(std::ranges::count(key.view(), std::uint8_t{'k'}), 32);
    const auto on_disk = base::read_file(key_path);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_TRUE(std::ranges::equal(*on_disk, key.view()));
    EXPECT_EQ(file_mode(key_path), 0600u);
    EXPECT_TRUE(std::ranges::equal(ok(guard().ensure_master_key()).view(), key.view()))
        << "the written key is kept on the next call";
  }
  // Nothing but the key and the store's own files is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The prefix also admits SQLite's -wal and -shm files; a leftover temporary file under another
    // name would fail here.
    EXPECT_TRUE(entry.path().filename().string().starts_with("tavrix_guard.sqlite") ||
                entry.path().filename() == "vault.key")
        << entry.path();
  }
}

TEST_F(MasterKeyTest, AThirtyTwoByteKeyIsReturnedUnchanged) {
  const std::filesystem::path key_path = dir_ / TavrixGuard::kKeyFileName;
  write_bytes(key_path, 32, 'z');
  const auto key = ok(guard().ensure_master_key());
  EXPECT_EQ(std::ranges::count(key.view(), std::uint8_t{'z'}), 32);
  EXPECT_EQ(base::read_text_file(key_path).value_or(""), std::string(32, 'z'));
}

TEST_F(MasterKeyTest, AKeyBehindALinkIsReadThroughIt) {
  const std::filesystem::path key_path = dir_ / TavrixGuard::kKeyFileName;
  write_bytes(dir_ / "elsewhere.key", 32, 'l');
  std::filesystem::create_symlink(dir_ / "elsewhere.key", key_path);
  const auto key = ok(guard().ensure_master_key());
  EXPECT_EQ(std::ranges::count(key.view(), std::uint8_t{'l'}), 32);
  // The link itself must survive: a 32-byte target is accepted, so nothing is written in its
  // place.
  EXPECT_TRUE(std::filesystem::is_symlink(key_path));
}

TEST_F(MasterKeyTest, UnreadableOrUnwritableKeyPathIsAnIoError) {
  struct Case {
    const char* name;
    std::filesystem::path key_path;
    const char* text;
  };
  std::filesystem::create_directory(dir_ / "a_folder");
  // A folder cannot be read as a key, and a missing key cannot be created where its parent does
  // not exist; the guard does not make that folder. The texts carry errno 21 and 2.
  for (const Case& c :
       {Case{"folder in the way", dir_ / "a_folder", "I/O error: Is a directory (os error 21)"},
        Case{"missing parent", dir_ / "no" / "vault.key",
             "I/O error: No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.name);
    // This form of open takes the store and key paths separately, and succeeds with an unusable
    // key path; the failure appears when ensure_master_key is called.
    auto guard = ok(TavrixGuard::open(dir_ / "other.sqlite", c.key_path));
    const auto key = guard->ensure_master_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind(), GuardErrorKind::Io);
    EXPECT_EQ(key.error().message(), c.text);
  }
}

}  // namespace
}  // namespace tavrix::guard
