#pragma once

#include <string>

#include "tavrix/base/time.hpp"
#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::guard {

// A saved permission to run consequential actions of one scope without asking, when the
// action's target contains target_pattern (or the pattern is "*"). Only enabled rules count.
struct TrustRule {
  std::string id;  // random version 4 UUID, 36 lowercase characters
  PermissionScope scope;
  std::string target_pattern;
  RiskLevel max_risk;
  bool enabled = true;
  base::Timestamp created_at;  // UTC

  bool operator==(const TrustRule&) const = default;
};

}  // namespace tavrix::guard
