/*
 * Pins how evaluate_action turns a scope, a risk and a target into Allow, Deny or
 * RequireConfirmation, and how the trust rules behind that answer are stored and listed. The cases
 * show the order of the steps: the permission comes first, then the risk, and the rules are
 * consulted just for Consequential actions. Tests start from a freshly seeded store, so the
 * default grants decide which scopes need set_permission first. Rows that add_trust_rule could not
 * produce are written through a second connection to the same file.
 */
#include <gtest/gtest.h>

#include <string>

#include "guard_test_support.hpp"

namespace tavrix::guard {
namespace {

using testing::GuardStoreTest;
using testing::ok;

using EvaluationTest = GuardStoreTest;

TEST_F(EvaluationTest, EachCaseOfTheDecisionTableGivesItsReason) {
  // A catch-all rule that may cover critical actions: it must still never let one through,
  // and it must not matter to low-risk or denied actions.
  const TrustRule star =
      ok(guard().add_trust_rule(PermissionScope::SystemAdmin, "*", RiskLevel::Critical));
  // SystemAdmin is off in a seeded store. Without this grant its rows, and the last check of the
  // test, would end in Deny before the risk or the rule is looked at.
  ok(guard().set_permission(PermissionScope::SystemAdmin, true));
  struct Case {
    PermissionScope scope;
    RiskLevel risk;
    std::string_view target;
    GuardDecision expected;
  };
  // P2PSync and FileDelete are off by default and are denied at ReadOnly and Critical alike, so
  // the permission outranks the risk. EmailSend is on, but the star rule belongs to SystemAdmin,
  // so its row still asks.
  const Case cases[] = {
      {PermissionScope::P2PSync, RiskLevel::ReadOnly, "peer",
       GuardDecision::Deny{"Permission 'P2PSync' is disabled in Security & Permissions settings."}},
      {PermissionScope::FileDelete, RiskLevel::Critical, "/tmp/x",
       GuardDecision::Deny{
           "Permission 'FileDelete' is disabled in Security & Permissions settings."}},
      {PermissionScope::FileRead, RiskLevel::ReadOnly, "~/notes.md",
       GuardDecision::Allow{"Low-risk read/local action permitted"}},
      {PermissionScope::SystemAdmin, RiskLevel::SafeLocal, "settings",
       GuardDecision::Allow{"Low-risk read/local action permitted"}},
      {PermissionScope::SystemAdmin, RiskLevel::Critical, "sudo reboot",
       GuardDecision::RequireConfirmation{
           "Critical action on 'sudo reboot' requires explicit human authorization.",
           RiskLevel::Critical}},
      {PermissionScope::EmailSend, RiskLevel::Consequential, "Alice Brown",
       GuardDecision::RequireConfirmation{
           "Consequential action (EmailSend) targeting 'Alice Brown' awaits your confirmation.",
           RiskLevel::Consequential}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(variant_name(c.scope)) + "/" + std::string(variant_name(c.risk)));
    EXPECT_EQ(ok(guard().evaluate_action(c.scope, c.risk, c.target)), c.expected);
  }

  // Added after the loop because it would turn the EmailSend row above into an Allow: 'Alice'
  // occurs in 'Alice Brown' and Consequential is within the rule's limit.
  const TrustRule rule =
      ok(guard().add_trust_rule(PermissionScope::EmailSend, "Alice", RiskLevel::Consequential));
  EXPECT_EQ(
      ok(guard().evaluate_action(PermissionScope::EmailSend, RiskLevel::Consequential,
                                 "Alice Brown")),
      GuardDecision(GuardDecision::Allow{"Trusted automation rule '" + rule.id + "' matched."}));
  // The star rule that could not lift 'sudo reboot' does allow a Consequential action, since its
  // limit of Critical lies above that risk.
  EXPECT_EQ(ok(guard().evaluate_action(PermissionScope::SystemAdmin, RiskLevel::Consequential,
                                       "anything"))
                .reason(),
            "Trusted automation rule '" + star.id + "' matched.");
}

// One stored rule and one consequential action on a fresh store.
struct RuleCase {
  // Doubles as the suffix of the generated test name, so it must be unique in the table and hold
  // just letters, digits and underscores.
  const char* name;
  const char* rule_scope;  // as stored
  const char* pattern;
  const char* max_risk;  // as stored
  int enabled;
  PermissionScope action_scope;
  const char* target;
  bool allowed;
};
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class TrustRuleMatchTest : public GuardStoreTest, public ::testing::WithParamInterface<RuleCase> {};

// The row goes in through SQL because add_trust_rule takes typed scopes and risks, and could not
// store 'p2_p_sync', 'whatever' or an enabled value of 7.
TEST_P(TrustRuleMatchTest, OnlyAnEnabledRuleOfTheScopeAndRiskWhosePatternOccursAllows) {
  const RuleCase& c = GetParam();
  // P2PSync is off by default, and a Deny would hide whether its two rows matched. The other rows
  // use FileWrite, so the grant does not affect them.
  ok(guard().set_permission(PermissionScope::P2PSync, true));
  auto db = base::Database::open(dir_ / TavrixGuard::kStoreFileName);
  ASSERT_TRUE(db.has_value());
  auto insert = db->prepare(
      "INSERT INTO trust_rules VALUES ('rule-1', ?1, ?2, ?3, ?4, "
      "'2025-03-01T10:20:30+00:00')");
  ASSERT_TRUE(insert.has_value());
  insert->bind(1, c.rule_scope).bind(2, c.pattern).bind(3, c.max_risk).bind(4, c.enabled);
  ASSERT_TRUE(insert->run().has_value());

  const GuardDecision decision =
      ok(guard().evaluate_action(c.action_scope, RiskLevel::Consequential, c.target));

  if (c.allowed) {
    EXPECT_EQ(decision,
              GuardDecision(GuardDecision::Allow{"Trusted automation rule 'rule-1' matched."}));
  } else {
    EXPECT_TRUE(decision.requires_confirmation()) << decision.reason();
    EXPECT_EQ(decision.confirmation_risk(), RiskLevel::Consequential);
  }
}

constexpr auto kFileWrite = PermissionScope::FileWrite;
// A pattern of '*' alone matches any target, even an empty one; other patterns are plain,
// case-sensitive substrings. So 'Reports' is found in '~/Documents/Reports/q3.md' but not in
// '~/Documents/reports', and 'Rep*' would need a literal asterisk. The limit must be at least the
// action's risk: SafeLocal fails for Consequential, while 'whatever' is read as Critical and
// passes. Scopes match by store name, so 'p2_p_sync' finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, TrustRuleMatchTest,
    ::testing::Values(
        RuleCase{"star_matches_any", "file_write", "*", "Consequential", 1, kFileWrite, "x", true},
        RuleCase{"star_matches_empty", "file_write", "*", "Consequential", 1, kFileWrite, "", true},
        RuleCase{"empty_matches_any", "file_write", "", "Consequential", 1, kFileWrite, "x", true},
        RuleCase{"equal_text", "file_write", "Reports", "Consequential", 1, kFileWrite, "Reports",
                 true},
        RuleCase{"inner_text", "file_write", "Reports", "Consequential", 1, kFileWrite,
                 "~/Documents/Reports/q3.md", true},
        RuleCase{"case_differs", "file_write", "Reports", "Consequential", 1, kFileWrite,
                 "~/Documents/reports", false},
        RuleCase{"no_glob", "file_write", "Rep*", "Consequential", 1, kFileWrite, "Reports", false},
        RuleCase{"longer_than_target", "file_write", "Reports2", "Consequential", 1, kFileWrite,
                 "Reports", false},
        RuleCase{"max_critical", "file_write", "*", "Critical", 1, kFileWrite, "x", true},
        RuleCase{"max_critical_lower_case", "file_write", "*", "critical", 1, kFileWrite, "x",
                 true},
        RuleCase{"max_unknown_reads_critical", "file_write", "*", "whatever", 1, kFileWrite, "x",
                 true},
        RuleCase{"max_safe_local", "file_write", "*", "SafeLocal", 1, kFileWrite, "x", false},
        RuleCase{"max_read_only", "file_write", "*", "ReadOnly", 1, kFileWrite, "x", false},
        RuleCase{"disabled", "file_write", "*", "Consequential", 0, kFileWrite, "x", false},
        RuleCase{"enabled_non_one", "file_write", "*", "Consequential", 7, kFileWrite, "x", true},
        RuleCase{"other_scope", "file_read", "*", "Consequential", 1, kFileWrite, "x", false},
        RuleCase{"store_name_p2p", "p2p_sync", "*", "Consequential", 1, PermissionScope::P2PSync,
                 "peer", true},
        RuleCase{"wire_name_p2p", "p2_p_sync", "*", "Consequential", 1, PermissionScope::P2PSync,
                 "peer", false}),
    [](const auto& info) { return std::string(info.param.name); });

// By time the rules run 'newest-disabled', 'newer' at .5 seconds, 'middle' at .123 and 'oldest'
// with no fraction, while 'middle' is inserted last. The fractions differ in length, yet comparing
// them as text or as times gives the same order, as '+' sorts before '.' and '5' after '1'.
TEST_F(EvaluationTest, TheNewestEnabledMatchingRuleIsNamed) {
  // Inserted out of time order: the listing goes by created_at, not by insertion.
  sql("INSERT INTO trust_rules VALUES ('newest-disabled', 'email_send', '*', 'Consequential', 0, "
      "'2025-05-01T00:00:00+00:00');"
      "INSERT INTO trust_rules VALUES ('newer', 'email_send', 'Alice', 'Consequential', 1, "
      "'2025-03-01T10:20:30.5+00:00');"
      "INSERT INTO trust_rules VALUES ('oldest', 'email_send', '*', 'Critical', 1, "
      "'2025-03-01T10:20:30+00:00');"
      "INSERT INTO trust_rules VALUES ('middle', 'email_send', 'Alice', 'Consequential', 1, "
      "'2025-03-01T10:20:30.123+00:00');");

  // All four patterns fit this target. The disabled rule is the newest but is passed over, and
  // 'newer' wins over 'middle' and 'oldest'.
  EXPECT_EQ(ok(guard().evaluate_action(PermissionScope::EmailSend, RiskLevel::Consequential,
                                       "Alice Brown"))
                .reason(),
            "Trusted automation rule 'newer' matched.");
  EXPECT_EQ(ok(guard().evaluate_action(PermissionScope::EmailSend, RiskLevel::Consequential, "Bob"))
                .reason(),
            "Trusted automation rule 'oldest' matched.");
}

TEST_F(EvaluationTest, StoreFailuresFailTheEvaluationOnlyWhereTheStoreIsRead) {
  sql("DROP TABLE trust_rules;");
  // Low-risk and critical actions never read the rules.
  EXPECT_TRUE(
      ok(guard().evaluate_action(PermissionScope::FileRead, RiskLevel::SafeLocal, "x")).is_allow());
  EXPECT_TRUE(ok(guard().evaluate_action(PermissionScope::FileRead, RiskLevel::Critical, "x"))
                  .requires_confirmation());
  const auto consequential =
      guard().evaluate_action(PermissionScope::FileRead, RiskLevel::Consequential, "x");
  ASSERT_FALSE(consequential.has_value());
  EXPECT_EQ(consequential.error().kind(), GuardErrorKind::Database);

  // The grant is read before the risk is considered, so without this table even a ReadOnly action
  // fails.
  sql("DROP TABLE permissions;");
  EXPECT_EQ(
      guard().evaluate_action(PermissionScope::FileRead, RiskLevel::ReadOnly, "x").error().kind(),
      GuardErrorKind::Database);
}

// With the default grants the three calls end in Allow, Deny and RequireConfirmation in turn, so
// no kind of decision leaves a record.
TEST_F(EvaluationTest, EvaluationWritesNoAuditRecord) {
  ok(guard().evaluate_action(PermissionScope::FileRead, RiskLevel::ReadOnly, "x"));
  ok(guard().evaluate_action(PermissionScope::EmailRead, RiskLevel::ReadOnly, "x"));
  ok(guard().evaluate_action(PermissionScope::EmailSend, RiskLevel::Consequential, "x"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_logs"), "0");
}

using TrustRuleStoreTest = GuardStoreTest;

TEST_F(TrustRuleStoreTest, AddedRulesAreStoredAsGivenAndListedNewestFirst) {
  EXPECT_TRUE(ok(guard().list_trust_rules()).empty());
  const auto before = base::utc_now();
  const TrustRule first =
      ok(guard().add_trust_rule(PermissionScope::P2PSync, "", RiskLevel::Consequential));
  const TrustRule second =
      ok(guard().add_trust_rule(PermissionScope::P2PSync, "", RiskLevel::Consequential));

  EXPECT_NE(first.id, second.id) << "the same scope and pattern give two rules";
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a hyphen, 4
  // digits and a hyphen, and holds the version.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '4');
  EXPECT_TRUE(first.enabled);
  EXPECT_GE(first.created_at, before);
  EXPECT_EQ(ok(guard().list_trust_rules()), (std::vector<TrustRule>{second, first}));

  // Checks the raw text: the scope's store name, nothing between the two bars for the empty
  // pattern, and the variant name of the risk.
  EXPECT_EQ(query("SELECT scope || '|' || target_pattern || '|' || max_risk || '|' || enabled "
                  "FROM trust_rules WHERE id = '" +
                  first.id + "'"),
            "p2p_sync||Consequential|1");
  const std::string stored =
      query("SELECT created_at FROM trust_rules WHERE id = '" + first.id + "'");
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  EXPECT_EQ(ok(guard().list_audit_logs(5)).size(), 0u) << "adding a rule is not audited";
}

TEST_F(TrustRuleStoreTest, OddRowsAreSkippedOrReadLeniently) {
  sql("INSERT INTO trust_rules VALUES ('wire', 'p2_p_sync', '*', 'Consequential', 1, "
      "'2025-01-01T00:00:00+00:00');"
      "INSERT INTO trust_rules VALUES ('variant', 'FileRead', '*', 'Consequential', 1, "
      "'2025-01-01T00:00:00+00:00');"
      "INSERT INTO trust_rules VALUES ('odd', 'file_read', 'x', 'critical', 0, 'not a time');");
  // The text 'not a time' cannot be parsed, and such a row is listed with the current time, so
  // this lower bound must be taken before the listing.
  const auto before = base::utc_now();
  const auto rules = ok(guard().list_trust_rules());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "odd");
  EXPECT_EQ(rules[0].max_risk, RiskLevel::Critical);
  EXPECT_FALSE(rules[0].enabled);
  EXPECT_GE(rules[0].created_at, before);
}

}  // namespace
}  // namespace tavrix::guard
