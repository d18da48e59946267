/*
 * Turns what the guard returns into JSON values for the callers of its commands. A list command
 * fetches the rows, then array_of runs the matching row writer over them, keeping the guard's
 * order; no rows give an empty array, not null. A guard error leaves through TAVRIX_TRY before any
 * JSON is built.
 */
#include "tavrix/guard/guard_commands.hpp"

namespace tavrix::guard {
namespace {

std::string utc_z(base::Timestamp t) {
  // The store writes its times with +00:00, while JSON carries the same instant with a Z.
  return base::format_rfc3339(t, base::UtcSuffix::Z);
}

template <typename Row, typename Write>
base::OrderedJson array_of(const std::vector<Row>& rows, Write write) {
  base::OrderedJson array = base::OrderedJson::array();
  for (const Row& row : rows) array.push_back(write(row));
  return array;
}

}  // namespace

base::OrderedJson permission_to_json(const PermissionSetting& setting) {
  base::OrderedJson object = base::OrderedJson::object();
  object["scope"] = wire_name(setting.scope);
  object["granted"] = setting.granted;
  object["description"] = setting.description;
  object["updated_at"] = utc_z(setting.updated_at);
  return object;
}

base::OrderedJson trust_rule_to_json(const TrustRule& rule) {
  base::OrderedJson object = base::OrderedJson::object();
  object["id"] = rule.id;
  object["scope"] = wire_name(rule.scope);
  object["target_pattern"] = rule.target_pattern;
  object["max_risk"] = wire_name(rule.max_risk);
  object["enabled"] = rule.enabled;
  object["created_at"] = utc_z(rule.created_at);
  return object;
}

// Copies the entry's texts as recorded, without utc_z or wire_name, because entry_hash was
// computed over exactly these strings. The spelling therefore differs from the other writers:
// P2PSync appears here as p2p_sync, but as p2_p_sync in a permission or a trust rule.
base::OrderedJson audit_entry_to_json(const AuditEntry& entry) {
  base::OrderedJson object = base::OrderedJson::object();
  object["id"] = entry.id;
  object["timestamp"] = entry.timestamp;
  object["module"] = entry.module;
  object["action"] = entry.action;
  object["scope"] = entry.scope;
  object["risk"] = entry.risk;
  object["outcome"] = entry.outcome;
  object["details_json"] = entry.details_json;
  object["prev_hash"] = entry.prev_hash;
  object["entry_hash"] = entry.entry_hash;
  return object;
}

GuardResult<base::OrderedJson> list_permissions_command(const TavrixGuard& guard) {
  const auto settings = TAVRIX_TRY(guard.list_permissions());
  return array_of(settings, permission_to_json);
}

GuardResult<base::OrderedJson> set_permission_command(const TavrixGuard& guard,
                                                      PermissionScope scope, bool granted) {
  TAVRIX_TRY(guard.set_permission(scope, granted));
  // Success has no payload, so the caller gets a JSON null.
  return base::OrderedJson(nullptr);
}

GuardResult<base::OrderedJson> list_trust_rules_command(const TavrixGuard& guard) {
  const auto rules = TAVRIX_TRY(guard.list_trust_rules());
  return array_of(rules, trust_rule_to_json);
}

GuardResult<base::OrderedJson> list_audit_logs_command(const TavrixGuard& guard,
                                                       std::uint64_t limit) {
  const auto entries = TAVRIX_TRY(guard.list_audit_logs(limit));
  return array_of(entries, audit_entry_to_json);
}

}  // namespace tavrix::guard
