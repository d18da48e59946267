#pragma once

#include <cstdint>

#include "tavrix/base/json.hpp"
#include "tavrix/guard/audit_entry.hpp"
#include "tavrix/guard/guard_error.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/guard/permission_setting.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/guard/trust_rule.hpp"

// The bodies of the guard's bridge commands, after their arguments have been decoded and the
// shared core exists. Each calls one guard operation and answers its JSON result, or the
// GuardError that the dispatcher shows as "Guard error: {}". Callable from any thread.
namespace tavrix::guard {

// {"scope": wire name, "granted", "description", "updated_at": UTC RFC 3339 ending in "Z"}.
base::OrderedJson permission_to_json(const PermissionSetting& setting);
// {"id", "scope": wire name, "target_pattern", "max_risk": wire name, "enabled",
//  "created_at": UTC RFC 3339 ending in "Z"}.
base::OrderedJson trust_rule_to_json(const TrustRule& rule);
// The ten columns as stored: id as a number, every other value as the stored text (the scope's
// store name, the risk's variant name, details_json as a string).
base::OrderedJson audit_entry_to_json(const AuditEntry& entry);

// list_permissions: array of permission objects in the guard's order.
GuardResult<base::OrderedJson> list_permissions_command(const TavrixGuard& guard);
// set_permission: null. `scope` is read from its wire name by the bridge.
GuardResult<base::OrderedJson> set_permission_command(const TavrixGuard& guard,
                                                      PermissionScope scope, bool granted);
// list_trust_rules: array of trust rule objects, newest first.
GuardResult<base::OrderedJson> list_trust_rules_command(const TavrixGuard& guard);
// list_audit_logs: array of at most `limit` audit objects, newest first.
GuardResult<base::OrderedJson> list_audit_logs_command(const TavrixGuard& guard,
                                                       std::uint64_t limit);

}  // namespace tavrix::guard
