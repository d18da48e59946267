#pragma once

#include <string_view>

#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::hands {

// The permission scope and risk level that an action requires.
struct ActionPolicy {
  guard::PermissionScope scope;
  guard::RiskLevel risk;

  friend bool operator==(const ActionPolicy&, const ActionPolicy&) = default;
};

// The device-action engine: launches applications, writes documents, stages messages and so on.
// Immutable once built and shared read-only; needs no lock.
class DeviceHands {
 public:
  // The scope and risk an action of this name requires. The name is compared as a whole, byte
  // for byte and case-sensitively, without trimming; any name the table does not list (the
  // empty name included) requires system_admin at Critical risk. Pure; any thread; never fails.
  static ActionPolicy required_policy(std::string_view action);
};

}  // namespace tavrix::hands
