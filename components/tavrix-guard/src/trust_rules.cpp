#include <string>
#include <utility>

#include "store_time.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/guard/tavrix_guard.hpp"

namespace tavrix::guard {
namespace {

std::string in_quotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  quoted.append(text);
  quoted.push_back('\'');
  return quoted;
}

GuardDecision denied(PermissionScope scope) {
  return GuardDecision::Deny{"Permission " + in_quotes(variant_name(scope)) +
                             " is disabled in Security & Permissions settings."};
}

GuardDecision critical_hold(std::string_view target) {
  return GuardDecision::RequireConfirmation{
      "Critical action on " + in_quotes(target) + " requires explicit human authorization.",
      RiskLevel::Critical};
}

GuardDecision consequential_hold(PermissionScope scope, std::string_view target) {
  return GuardDecision::RequireConfirmation{"Consequential action (" +
                                                std::string(variant_name(scope)) + ") targeting " +
                                                in_quotes(target) + " awaits your confirmation.",
                                            RiskLevel::Consequential};
}

// A rule covers an action when it is enabled, has the action's scope, allows at least the
// action's risk, and its pattern is "*" or occurs in the target byte for byte (an empty
// pattern occurs in every target).
bool covers(const TrustRule& rule, PermissionScope scope, RiskLevel risk, std::string_view target) {
  return rule.enabled && rule.scope == scope && rule.max_risk >= risk &&
         (rule.target_pattern == "*" || target.find(rule.target_pattern) != std::string_view::npos);
}

}  // namespace

GuardResult<TrustRule> TavrixGuard::add_trust_rule(PermissionScope scope,
                                                   std::string_view target_pattern,
                                                   RiskLevel max_risk) const {
  const std::string created_at = detail::stored_time_now();
  TrustRule rule{
      .id = base::new_uuid_v4(),
      .scope = scope,
      .target_pattern = std::string(target_pattern),
      .max_risk = max_risk,
      .enabled = true,
      .created_at = detail::parse_stored_time(created_at),
  };
  std::lock_guard lock(mutex_);
  auto insert = TAVRIX_TRY_MAP(
      db_.prepare("INSERT INTO trust_rules (id, scope, target_pattern, max_risk, enabled, "
                  "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
      GuardError::from_database);
  insert.bind(1, rule.id)
      .bind(2, store_name(scope))
      .bind(3, rule.target_pattern)
      .bind(4, variant_name(max_risk))
      .bind(5, 1)
      .bind(6, created_at);
  TAVRIX_TRY_MAP(insert.run(), GuardError::from_database);
  return rule;
}

GuardResult<std::vector<TrustRule>> TavrixGuard::list_trust_rules() const {
  std::lock_guard lock(mutex_);
  // The stored time form sorts as text in time order; rowid settles rules made at one instant
  // in favour of the later insert.
  auto select =
      TAVRIX_TRY_MAP(db_.prepare("SELECT id, scope, target_pattern, max_risk, enabled, created_at "
                                 "FROM trust_rules ORDER BY created_at DESC, rowid DESC"),
                     GuardError::from_database);
  std::vector<TrustRule> rules;
  while (TAVRIX_TRY_MAP(select.step(), GuardError::from_database)) {
    auto scope = parse_permission_scope(select.column_text(1));
    if (!scope) continue;
    rules.push_back(TrustRule{
        .id = select.column_text(0),
        .scope = *scope,
        .target_pattern = select.column_text(2),
        .max_risk = risk_from_store(select.column_text(3)),
        .enabled = select.column_int64(4) != 0,
        .created_at = detail::parse_stored_time(select.column_text(5)),
    });
  }
  return rules;
}

GuardResult<GuardDecision> TavrixGuard::evaluate_action(PermissionScope scope, RiskLevel risk,
                                                        std::string_view target) const {
  const bool granted = TAVRIX_TRY(is_permission_granted(scope));
  if (!granted) return denied(scope);

  switch (risk) {
    case RiskLevel::ReadOnly:
    case RiskLevel::SafeLocal:
      return GuardDecision::Allow{"Low-risk read/local action permitted"};
    case RiskLevel::Critical:
      // No rule can let a critical action run without asking.
      return critical_hold(target);
    case RiskLevel::Consequential:
      break;
  }

  // A second hold of the lock: a rule saved since the permission read is already seen here.
  const auto rules = TAVRIX_TRY(list_trust_rules());
  for (const TrustRule& rule : rules) {  // newest first
    if (covers(rule, scope, risk, target)) {
      return GuardDecision::Allow{"Trusted automation rule " + in_quotes(rule.id) + " matched."};
    }
  }
  return consequential_hold(scope, target);
}

}  // namespace tavrix::guard
