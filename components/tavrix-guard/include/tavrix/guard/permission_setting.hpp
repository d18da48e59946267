#pragma once

#include <string>

#include "tavrix/base/time.hpp"
#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::guard {

// One listed permission row of the guard store.
struct PermissionSetting {
  PermissionScope scope;
  bool granted = false;
  std::string description;
  // The stored time converted to UTC (the listing's time when the stored text did not parse).
  base::Timestamp updated_at;

  bool operator==(const PermissionSetting&) const = default;
};

}  // namespace tavrix::guard
