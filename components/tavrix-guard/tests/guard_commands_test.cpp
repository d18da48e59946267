/*
 * Checks the JSON that the command functions return for a guard: scopes and risks under their wire
 * names, times ending in Z. Audit entries are the exception and keep their stored text. Many
 * results are compared as whole compact strings, so key order is part of what is tested. Values
 * that change from run to run are either overwritten through a second connection or read back from
 * the guard and spliced into the expected text.
 */
#include "tavrix/guard/guard_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "guard_test_support.hpp"

namespace tavrix::guard {
namespace {

using testing::GuardStoreTest;
using testing::ok;

std::string text(const base::OrderedJson& value) {
  return base::dump_compact(value);
}

using GuardCommandsTest = GuardStoreTest;

TEST_F(GuardCommandsTest, ListPermissionsWritesWireNamesAndZuluTimes) {
  // The order matters: the first statement sets all rows, and the second then gives p2p_sync a
  // time without a fraction.
  sql("UPDATE permissions SET updated_at = '2025-03-01T10:20:30.5+02:00';"
      "UPDATE permissions SET updated_at = '2025-03-01T10:20:30+00:00' WHERE scope = 'p2p_sync';");

  const base::OrderedJson listed = ok(list_permissions_command(guard()));

  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 14u);
  // 10:20:30.5 at +02:00 is 08:20:30.500Z. The raw strings need the j delimiter because the
  // description's closing bracket is followed by a quote, which would end a plain one.
  EXPECT_EQ(text(listed[0]),
            R"j({"scope":"accessibility_input","granted":false,"description":"OS UI interaction )j"
            R"j(and keyboard/mouse automation (requires OS grant)","updated_at":)j"
            R"j("2025-03-01T08:20:30.500Z"})j");
  EXPECT_EQ(text(listed[10]),
            R"({"scope":"p2_p_sync","granted":false,"description":"Encrypted peer-to-peer )"
            R"(device synchronization","updated_at":"2025-03-01T10:20:30Z"})");
}

TEST_F(GuardCommandsTest, SetPermissionByWireNameUpdatesTheStoreRowAndAnswersNull) {
  const auto scope = scope_from_wire("p2_p_sync");
  ASSERT_TRUE(scope.has_value());

  EXPECT_EQ(text(ok(set_permission_command(guard(), *scope, true))), "null");

  EXPECT_EQ(query("SELECT granted FROM permissions WHERE scope = 'p2p_sync'"), "1");
  const base::OrderedJson logs = ok(list_audit_logs_command(guard(), 25));
  ASSERT_EQ(logs.size(), 1u);
  const AuditEntry stored = ok(guard().list_audit_logs(1)).at(0);
  // details_json is a string that holds JSON, so its quotes come out escaped.
  EXPECT_EQ(text(logs[0]),
            R"({"id":1,"timestamp":")" + stored.timestamp +
                R"(","module":"tavrix-guard","action":"grant_permission","scope":"p2p_sync",)"
                R"("risk":"SafeLocal","outcome":"updated",)"
                R"("details_json":"{\"granted\":true,\"scope\":\"p2p_sync\"}",)"
                R"("prev_hash":"GENESIS","entry_hash":")" +
                stored.entry_hash + R"("})");
  EXPECT_TRUE(stored.timestamp.ends_with("+00:00"));
}

TEST_F(GuardCommandsTest, ListAuditLogsHonoursTheLimit) {
  EXPECT_EQ(text(ok(list_audit_logs_command(guard(), 25))), "[]");
  // FileRead is already granted, yet the first call is logged too. The ids run from 1 to 3, so a
  // limit of 2 returns 3 and 2, and id 2 is the revocation.
  for (bool granted : {true, false, true}) {
    ok(set_permission_command(guard(), PermissionScope::FileRead, granted));
  }
  EXPECT_EQ(text(ok(list_audit_logs_command(guard(), 0))), "[]");
  const base::OrderedJson two = ok(list_audit_logs_command(guard(), 2));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], 3);
  EXPECT_EQ(two[1]["id"], 2);
  EXPECT_EQ(two[1]["action"], "revoke_permission");
}

TEST_F(GuardCommandsTest, ListTrustRulesWritesWireNamesNewestFirst) {
  EXPECT_EQ(text(ok(list_trust_rules_command(guard()))), "[]");
  const TrustRule older =
      ok(guard().add_trust_rule(PermissionScope::P2PSync, "peer", RiskLevel::Critical));
  const TrustRule newer =
      ok(guard().add_trust_rule(PermissionScope::EmailSend, "Alice", RiskLevel::Consequential));
  // Backdating the first rule fixes both the order and the exact text; the microseconds survive as
  // .000002Z.
  sql("UPDATE trust_rules SET created_at = '2025-03-01T10:20:30.000002+00:00' WHERE id = '" +
      older.id + "';");

  const base::OrderedJson listed = ok(list_trust_rules_command(guard()));

  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], newer.id);
  EXPECT_EQ(listed[0]["max_risk"], "consequential");
  EXPECT_EQ(text(listed[1]), R"({"id":")" + older.id +
                                 R"(","scope":"p2_p_sync","target_pattern":"peer",)"
                                 R"("max_risk":"critical","enabled":true,)"
                                 R"("created_at":"2025-03-01T10:20:30.000002Z"})");
}

TEST_F(GuardCommandsTest, StoreFailuresComeBackAsGuardErrors) {
  sql("DROP TABLE permissions; DROP TABLE trust_rules; DROP TABLE audit_logs;");
  // The list is built before the loop starts, so all four commands run against the dropped tables;
  // it compiles because they share one result type.
  for (const auto& result :
       {list_permissions_command(guard()),
        set_permission_command(guard(), PermissionScope::FileRead, true),
        list_trust_rules_command(guard()), list_audit_logs_command(guard(), 25)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("Database error: no such table"))
        << result.error().message();
  }
}

}  // namespace
}  // namespace tavrix::guard
