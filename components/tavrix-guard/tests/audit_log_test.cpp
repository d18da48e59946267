/*
 * Tests the audit log's hash chain: what a record stores and returns, what verification reports,
 * and what happens when the store cannot be read. Each row carries the hash of the row before it,
 * the first one GENESIS, so verification can report how many rows hold before the first break.
 * Many tests record through the guard, change the store with raw SQL and verify again. Long logs
 * are verified in runs on several connections; a helper forces that path on five rows so that both
 * paths can be held to one verdict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audit_chain.hpp"
#include "guard_test_support.hpp"
#include "tavrix/base/crypto.hpp"

namespace tavrix::guard {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AuditChainStatus and outside the unnamed one. A failure then prints as (false, 2).
void PrintTo(const AuditChainStatus& status, std::ostream* os) {
  *os << "(" << (status.valid ? "true" : "false") << ", " << status.count << ")";
}

namespace {

using testing::GuardStoreTest;
using testing::ok;

// The fixed digest pins the field order, the separator and the hash itself; changing any of them
// would make logs already written fail verification. In the second check the inputs differ by a
// single bar: a and b as two fields give eight bars in all, "a|b" as one field gives nine.
TEST(ComputeEntryHash, HashesTheEightFieldsEachFollowedByABar) {
  EXPECT_EQ(
      compute_entry_hash("2025-03-01T10:20:30.123456+00:00", "tavrix-core", "boot", "app_launch",
                         "SafeLocal", "ok", R"({"mode":"offline","tier":"compact"})", "GENESIS"),
      "91fba015ec70b20ff3cacead64b945c8c4f2958791b0e2094650c0ea766efd9e");
  // The bars sit between and after the fields, so moving text across a boundary changes it.
  EXPECT_NE(compute_entry_hash("a", "b", "", "", "", "", "", ""),
            compute_entry_hash("a|b", "", "", "", "", "", "", ""));
}

using AuditLogTest = GuardStoreTest;

TEST_F(AuditLogTest, RecordsChainFromGenesisAndAreReturnedAsStored) {
  const AuditEntry first =
      ok(guard().record_audit("tavrix-agent", "p2p_sync", PermissionScope::P2PSync,
                              RiskLevel::Critical, "denied_by_guard", base::Json{{"peer", "x"}}));
  const AuditEntry second =
      ok(guard().record_audit("tavrix-core", "boot", PermissionScope::AppLaunch,
                              RiskLevel::SafeLocal, "ok", base::Json::object()));

  EXPECT_EQ(first.prev_hash, "GENESIS");
  // The log keeps the store name of the scope and the variant name of the risk, not the wire names
  // p2_p_sync and critical.
  EXPECT_EQ(first.scope, "p2p_sync");
  EXPECT_EQ(first.risk, "Critical");
  EXPECT_EQ(second.prev_hash, first.entry_hash);
  EXPECT_EQ(second.details_json, "{}");
  // Ids need only grow; nothing here relies on them being consecutive.
  EXPECT_GT(second.id, first.id);
  for (const AuditEntry& entry : {first, second}) {
    // Recomputing from the returned fields shows that they are the very texts that were hashed,
    // the timestamp included.
    EXPECT_EQ(entry.entry_hash,
              compute_entry_hash(entry.timestamp, entry.module, entry.action, entry.scope,
                                 entry.risk, entry.outcome, entry.details_json, entry.prev_hash));
    // 32 bytes as two lower-case hex digits each. Case matters, because verification rejects an
    // upper-case copy of the same hash.
    EXPECT_EQ(entry.entry_hash.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(entry.entry_hash, [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    }));
  }
  EXPECT_EQ(ok(guard().list_audit_logs(25)), (std::vector<AuditEntry>{second, first}));
  EXPECT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = true, .count = 2}));
}

TEST_F(AuditLogTest, DetailsAreStoredAsCompactJsonWithKeysInByteOrder) {
  struct Case {
    const char* name;
    base::Json details;
    std::string_view stored;
  };
  // The same two keys inserted in opposite orders must give the same stored text, since that text
  // is part of what the entry hash covers.
  base::Json reversed = base::Json::object();
  reversed["scope"] = "file_read";
  reversed["granted"] = false;
  base::Json in_order = base::Json::object();
  in_order["granted"] = false;
  in_order["scope"] = "file_read";

  const Case cases[] = {
      {"inserted scope first", reversed, R"({"granted":false,"scope":"file_read"})"},
      {"inserted granted first", in_order, R"({"granted":false,"scope":"file_read"})"},
      {"nested objects and arrays",
       base::Json::parse(R"({"b": {"z": 1, "a": [{"y": 2, "x": 1.5}]}, "a": null})"),
       R"({"a":null,"b":{"a":[{"x":1.5,"y":2}],"z":1}})"},
      {"keys by bytes", base::Json::parse(R"({"é": 1, "a": 2, "_": 3, "B": 4})"),
       R"({"B":4,"_":3,"a":2,"é":1})"},
      {"string escapes", base::Json{{"t", "q\"\\\n\t\b\f\r\x01\x1f é"}},
       R"({"t":"q\"\\\n\t\b\f\r\u0001\u001f é"})"},
      {"numbers", base::Json{{"n", {-3, 0.1, 18446744073709551615ull}}},
       R"({"n":[-3,0.1,18446744073709551615]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuditEntry entry = ok(guard().record_audit("m", "a", PermissionScope::FileRead,
                                                     RiskLevel::ReadOnly, "o", c.details));
    EXPECT_EQ(entry.details_json, c.stored);
    // Reads the row itself as well, so a returned entry that differs from the stored one is
    // noticed.
    EXPECT_EQ(query("SELECT details_json FROM audit_logs ORDER BY id DESC LIMIT 1"), c.stored);
  }
  EXPECT_TRUE(ok(guard().verify_audit_chain()).valid);
}

// An empty log is a valid chain of zero rows, not an error.
TEST_F(AuditLogTest, EmptyLogVerifiesAndListsAsEmpty) {
  EXPECT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = true, .count = 0}));
  EXPECT_TRUE(ok(guard().list_audit_logs(25)).empty());
}

TEST_F(AuditLogTest, ListingIsNewestFirstAndBoundedByTheLimit) {
  for (int i = 0; i < 3; ++i) {
    ok(guard().record_audit("m", "a" + std::to_string(i), PermissionScope::FileRead,
                            RiskLevel::ReadOnly, "o", base::Json::object()));
  }
  // Returns the actions, not the ids: a0 is the oldest row and a2 the newest.
  const auto ids = [&](std::uint64_t limit) {
    std::vector<std::string> actions;
    for (const AuditEntry& entry : ok(guard().list_audit_logs(limit))) {
      actions.push_back(entry.action);
    }
    return actions;
  };
  using Actions = std::vector<std::string>;
  EXPECT_EQ(ids(25), (Actions{"a2", "a1", "a0"}));
  EXPECT_EQ(ids(2), (Actions{"a2", "a1"}));
  // Zero asks for no rows; it does not mean unlimited.
  EXPECT_EQ(ids(0), Actions{});
  // SQLite integers are signed 64-bit, so this limit does not fit in one; it must still return the
  // whole log.
  EXPECT_EQ(ids(std::numeric_limits<std::uint64_t>::max()), (Actions{"a2", "a1", "a0"}));
}

// Appending means reading the newest hash and then inserting a row that names it. If two writers
// read the same hash, two rows would share one prev_hash and verification would stop there, so the
// pair of steps must hold together across threads and connections.
TEST_F(AuditLogTest, WritersOnSeveralThreadsAndConnectionsFormOneChain) {
  // A second guard on the same file stands for another connection (another process).
  const auto other = open_guard();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::jthread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Even threads share the fixture's guard and odd ones share the other, so writers compete
      // both within a connection and between the two.
      const TavrixGuard& writer = t % 2 == 0 ? guard() : *other;
      for (int i = 0; i < kPerThread; ++i) {
        auto entry = writer.record_audit("tavrix-agent", "step", PermissionScope::FileWrite,
                                         RiskLevel::Consequential, "executed",
                                         base::Json{{"thread", t}, {"i", i}});
        // Failures are only counted here and are checked on the main thread after all writers have
        // ended.
        if (!entry) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the counter and the log are
  // read.
  writers.clear();

  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 records each make 200 rows; the count shows that none was lost.
  EXPECT_EQ(ok(guard().verify_audit_chain()),
            (AuditChainStatus{.valid = true, .count = std::uint64_t{kThreads} * kPerThread}));
}

// The view's hash expression takes abs() of the smallest 64-bit integer, which SQLite reports as
// an overflow error when the column is read. Creating the view and inserting through the trigger
// do not evaluate it, so the read of the previous hash is the step that fails.
TEST_F(AuditLogTest, AFailedReadOfThePreviousHashStoresNothing) {
  ok(guard().record_audit("m", "first", PermissionScope::FileRead, RiskLevel::ReadOnly, "o",
                          base::Json::object()));
  // The log becomes a view whose hash column cannot be read while inserts still reach the real
  // rows: a writer that took the failed read for an empty log would start a second chain.
  sql("ALTER TABLE audit_logs RENAME TO audit_rows;"
      "CREATE VIEW audit_logs AS SELECT id, timestamp, module, action, scope, risk, outcome, "
      "details_json, prev_hash, abs(-9223372036854775807 - 1) AS entry_hash FROM audit_rows;"
      "CREATE TRIGGER audit_logs_insert INSTEAD OF INSERT ON audit_logs BEGIN "
      "INSERT INTO audit_rows (timestamp, module, action, scope, risk, outcome, details_json, "
      "prev_hash, entry_hash) VALUES (NEW.timestamp, NEW.module, NEW.action, NEW.scope, "
      "NEW.risk, NEW.outcome, NEW.details_json, NEW.prev_hash, NEW.entry_hash); END;");

  const auto second = guard().record_audit("m", "second", PermissionScope::FileRead,
                                           RiskLevel::ReadOnly, "o", base::Json::object());

  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), GuardErrorKind::Database);
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_rows"), "1");
  // A second GENESIS row would mean that the failed read had been taken for an empty log.
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_rows WHERE prev_hash = 'GENESIS'"), "1");
}

TEST_F(AuditLogTest, ReadFailuresAreDatabaseErrors) {
  sql("DROP TABLE audit_logs;");
  EXPECT_EQ(guard().verify_audit_chain().error().kind(), GuardErrorKind::Database);
  EXPECT_EQ(guard().list_audit_logs(5).error().kind(), GuardErrorKind::Database);
  const auto recorded = guard().record_audit("m", "a", PermissionScope::FileRead,
                                             RiskLevel::ReadOnly, "o", base::Json::object());
  ASSERT_FALSE(recorded.has_value());
  // SQLite's own text must come through behind the prefix that GuardError::message adds. Only the
  // start is compared, which leaves the rest of the wording free.
  EXPECT_TRUE(recorded.error().message().starts_with("Database error: no such table"))
      << recorded.error().message();
}

TEST_F(AuditLogTest, ALongLogIsVerifiedInParallelRunsWithTheSameVerdict) {
  // Enough rows for the guard to cut the log into several runs on several connections, written
  // in one transaction exactly as record_audit chains them.
  constexpr int kRows = 20000;
  {
    auto db = base::Database::open(dir_ / TavrixGuard::kStoreFileName).value();
    auto filled = db.transaction([&]() -> base::Result<void> {
      // The constant texts need not be real scopes or risks, since verification hashes them as
      // plain text. They must match the arguments of compute_entry_hash below, or each row would
      // fail.
      auto insert = TAVRIX_TRY(
          db.prepare("INSERT INTO audit_logs (timestamp, module, action, scope, risk, outcome, "
                     "details_json, prev_hash, entry_hash) VALUES (?1, 'm', 'a', 's', 'r', 'o', "
                     "'{}', ?2, ?3)"));
      std::string prev(kGenesisHash);
      for (int i = 0; i < kRows; ++i) {
        const std::string timestamp = "t" + std::to_string(i);
        std::string hash = compute_entry_hash(timestamp, "m", "a", "s", "r", "o", "{}", prev);
        insert.reset();
        insert.bind(1, timestamp).bind(2, prev).bind(3, hash);
        TAVRIX_TRY(insert.run());
        // This row's hash is the next row's prev_hash; the first row got GENESIS.
        prev = std::move(hash);
      }
      return {};
    });
    ASSERT_TRUE(filled.has_value()) << filled.error().message();
  }
  EXPECT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = true, .count = kRows}));

  // The guard must continue a chain it did not write itself, which also shows that the rows above
  // have the form it expects.
  ok(guard().record_audit("m", "a", PermissionScope::FileRead, RiskLevel::ReadOnly, "o",
                          base::Json::object()));
  EXPECT_EQ(ok(guard().verify_audit_chain()),
            (AuditChainStatus{.valid = true, .count = kRows + 1}));

  // Ids run from 1, so a break at id 15001 leaves 15000 good rows before it.
  sql("UPDATE audit_logs SET outcome = 'x' WHERE id = 15001;");
  EXPECT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = false, .count = 15000}));
  // Now two rows are broken, far apart in the log. The earlier one decides the verdict, whichever
  // run finishes first: 7000 rows hold, not 15000.
  sql("UPDATE audit_logs SET outcome = 'x' WHERE id = 7001;");
  EXPECT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = false, .count = 7000}));
}

// Verifies the store at `path` the way a long log is verified, but cut into runs of one id each,
// every run after the first on a read-only connection of its own.
base::Result<AuditChainStatus> verify_in_single_id_runs(const std::filesystem::path& path) {
  auto main = TAVRIX_TRY(base::Database::open(path));
  std::vector<base::Database> readers;
  // Five rows in runs of one id need four connections besides the main one.
  for (int i = 0; i < 4; ++i) {
    readers.push_back(TAVRIX_TRY(base::Database::open(path, base::SqliteOpen::ReadOnly)));
  }
  const auto reader_source = [&](std::size_t wanted) {
    // Hands out no more readers than exist. The span points into the vector, which outlives the
    // verify_chain call.
    return std::span(readers).first(std::min(wanted, readers.size()));
  };
  return detail::verify_chain(main, reader_source, 5, 1);
}

std::string query_text_of(const std::filesystem::path& path, std::string_view select) {
  auto db = base::Database::open(path).value();
  return db.query_text(select).value().value_or("");
}

// Fills ids 1 to 5 of a new log. The ë in the details takes different bytes in UTF-8 and UTF-16,
// which the encoding test depends on.
void record_five(const TavrixGuard& guard) {
  for (int i = 1; i <= 5; ++i) {
    ok(guard.record_audit("tavrix-agent", "step" + std::to_string(i), PermissionScope::EmailSend,
                          RiskLevel::Consequential, "executed",
                          base::Json{{"n", i}, {"to", "Zoë Brontë"}}));
  }
}

// A failed read outranks a broken chain. Stopping at the break would give an invalid verdict with
// one good row, and the caller would not learn that row 5 could not be read at all.
TEST_F(AuditLogTest, AColumnThatCannotBeReadFailsVerificationEvenAfterABreak) {
  record_five(guard());
  sql("UPDATE audit_logs SET outcome = 'failed' WHERE id = 2;"
      // The fifth row's hash becomes unreadable (the view's expression overflows when read).
      "ALTER TABLE audit_logs RENAME TO audit_rows;"
      "CREATE VIEW audit_logs AS SELECT id, timestamp, module, action, scope, risk, outcome, "
      "details_json, prev_hash, CASE WHEN id = 5 THEN abs(-9223372036854775807 - 1) "
      "ELSE entry_hash END AS entry_hash FROM audit_rows;");

  const auto verified = guard().verify_audit_chain();
  ASSERT_FALSE(verified.has_value()) << "a break at row 2 must not hide the unreadable row 5";
  EXPECT_EQ(verified.error().kind(), GuardErrorKind::Database);
  // In single-id runs, rows 2 and 5 fall into different runs, so the error must also win when the
  // results are combined.
  EXPECT_FALSE(verify_in_single_id_runs(dir_ / TavrixGuard::kStoreFileName).has_value());
}

TEST(AuditChainStore, AStoreKeepingItsTextsInUtf16IsHashedOverTheirUtf8Bytes) {
  tavrix::testing::TempDir dir;
  const auto path = dir / TavrixGuard::kStoreFileName;
  {
    auto db = base::Database::open(path).value();
    ASSERT_TRUE(db.exec("PRAGMA encoding = 'UTF-16le'; CREATE TABLE made_first (x);"));
  }
  const auto guard = ok(TavrixGuard::open(dir.path()));
  record_five(*guard);
  // Confirms the set-up; on a UTF-8 store the checks below would pass without testing anything.
  ASSERT_EQ(query_text_of(path, "PRAGMA encoding"), "UTF-16le");

  EXPECT_EQ(ok(guard->verify_audit_chain()), (AuditChainStatus{.valid = true, .count = 5}));
  EXPECT_EQ(verify_in_single_id_runs(path).value(), (AuditChainStatus{.valid = true, .count = 5}));
}

TEST(AuditChainStore, AStoreWithoutAFileVerifiesALongLogOnItsOwnConnection) {
  tavrix::testing::TempDir dir;
  // Long enough to be cut into runs; other connections to ":memory:" would see other databases.
  constexpr int kRows = 9000;
  // The two-path form is needed, because the form taking a directory would append a file name to
  // ":memory:" and make it an ordinary path.
  const auto guard = ok(TavrixGuard::open(":memory:", dir / TavrixGuard::kKeyFileName));
  // Recorded one at a time through the guard, since a second connection could not fill this
  // database as the earlier long-log test does.
  for (int i = 0; i < kRows; ++i) {
    ok(guard->record_audit("m", "a", PermissionScope::FileRead, RiskLevel::ReadOnly, "o",
                           base::Json::object()));
  }
  EXPECT_EQ(ok(guard->verify_audit_chain()), (AuditChainStatus{.valid = true, .count = kRows}));
}

// --- Verification of a tampered log: five rows, one edit each --------------------------------

struct TamperCase {
  // Also becomes the test's name once other characters are replaced by underscores, so names must
  // still differ after that.
  const char* name;
  const char* edit;  // SQL run on the five-row log
  // The verdict and the number of rows before the first broken one: an edit to row 3 gives {false,
  // 2}.
  AuditChainStatus expected;
};
// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const TamperCase& c, std::ostream* os) {
  *os << c.name;
}

class TamperedLogTest : public GuardStoreTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(TamperedLogTest, VerificationStopsAtTheFirstBrokenRow) {
  for (int i = 1; i <= 5; ++i) {
    ok(guard().record_audit("tavrix-agent", "step" + std::to_string(i), PermissionScope::EmailSend,
                            RiskLevel::Consequential, "executed", base::Json{{"n", i}}));
  }
  // Shows that the log was intact, so the verdict below comes from the edit alone.
  ASSERT_EQ(ok(guard().verify_audit_chain()), (AuditChainStatus{.valid = true, .count = 5}));

  sql(GetParam().edit);

  EXPECT_EQ(ok(guard().verify_audit_chain()), GetParam().expected);

  // Long logs are read in runs on several connections at once; cutting this one into runs of a
  // single id puts a run boundary next to every row and must not change the verdict.
  const auto split = verify_in_single_id_runs(dir_ / TavrixGuard::kStoreFileName);
  ASSERT_TRUE(split.has_value()) << split.error().message();
  EXPECT_EQ(*split, GetParam().expected);
}

// Ids set the order but are not hashed, so new ids that keep the order stay valid, even at the
// ends of the 64-bit range, where run bounds must not overflow. Moving row 3 to id 60 puts row 4
// straight after row 2, whose hash it does not name, hence {false, 2}. Deleting the newest rows
// leaves a shorter valid chain, and only the count shows it. An upper-case hash on row 5 has no
// successor to contradict it, so the row's own recomputed hash must catch it.
INSTANTIATE_TEST_SUITE_P(
    Edits, TamperedLogTest,
    ::testing::Values(
        TamperCase{"timestamp",
                   "UPDATE audit_logs SET timestamp = timestamp || ' ' WHERE id = 3",
                   {false, 2}},
        TamperCase{
            "module", "UPDATE audit_logs SET module = 'tavrix-core' WHERE id = 3", {false, 2}},
        TamperCase{"action", "UPDATE audit_logs SET action = 'other' WHERE id = 3", {false, 2}},
        TamperCase{"scope", "UPDATE audit_logs SET scope = 'email_read' WHERE id = 3", {false, 2}},
        TamperCase{"risk", "UPDATE audit_logs SET risk = 'SafeLocal' WHERE id = 3", {false, 2}},
        TamperCase{"outcome", "UPDATE audit_logs SET outcome = 'failed' WHERE id = 3", {false, 2}},
        TamperCase{"details",
                   "UPDATE audit_logs SET details_json = '{\"n\":33}' WHERE id = 3",
                   {false, 2}},
        TamperCase{
            "prev hash", "UPDATE audit_logs SET prev_hash = 'GENESIS' WHERE id = 3", {false, 2}},
        TamperCase{"upper-case hash",
                   "UPDATE audit_logs SET entry_hash = upper(entry_hash) WHERE id = 3",
                   {false, 2}},
        TamperCase{"upper-case newest hash",
                   "UPDATE audit_logs SET entry_hash = upper(entry_hash) WHERE id = 5",
                   {false, 4}},
        TamperCase{"second row deleted", "DELETE FROM audit_logs WHERE id = 2", {false, 1}},
        TamperCase{"newest row deleted", "DELETE FROM audit_logs WHERE id = 5", {true, 4}},
        TamperCase{"two newest rows deleted", "DELETE FROM audit_logs WHERE id >= 4", {true, 3}},
        TamperCase{"newest id changed, order kept",
                   "UPDATE audit_logs SET id = 50 WHERE id = 5",
                   {true, 5}},
        TamperCase{"rows swapped", "UPDATE audit_logs SET id = 60 WHERE id = 3", {false, 2}},
        TamperCase{"gap in the ids", "UPDATE audit_logs SET id = id + 10 WHERE id >= 3", {true, 5}},
        TamperCase{"negative oldest id", "UPDATE audit_logs SET id = -7 WHERE id = 1", {true, 5}},
        TamperCase{"far newest id",
                   "UPDATE audit_logs SET id = 9223372036854775807 WHERE id = 5",
                   {true, 5}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names: "newest id
      // changed, order kept" becomes newest_id_changed__order_kept, with one underscore each for
      // the comma and the space.
      std::string name = info.param.name;
      std::ranges::replace_if(
          name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

}  // namespace
}  // namespace tavrix::guard
