#pragma once

#include <optional>
#include <string>
#include <variant>

#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::guard {

// The outcome of evaluate_action: the action may run now (Allow), must wait for the user's
// approval (RequireConfirmation, with the risk the user is asked about), or must not run (Deny).
// Every variant carries its fixed reason text. A plain value; safe to copy between threads.
class GuardDecision {
 public:
  enum class Kind { Allow, RequireConfirmation, Deny };

  struct Allow {
    std::string reason;
    bool operator==(const Allow&) const = default;
  };
  struct RequireConfirmation {
    std::string reason;
    RiskLevel risk;
    bool operator==(const RequireConfirmation&) const = default;
  };
  struct Deny {
    std::string reason;
    bool operator==(const Deny&) const = default;
  };
  using Variant = std::variant<Allow, RequireConfirmation, Deny>;

  GuardDecision(Allow allow) : value_(std::move(allow)) {}                    // NOLINT
  GuardDecision(RequireConfirmation confirm) : value_(std::move(confirm)) {}  // NOLINT
  GuardDecision(Deny deny) : value_(std::move(deny)) {}                       // NOLINT

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] bool is_allow() const { return kind() == Kind::Allow; }
  [[nodiscard]] bool requires_confirmation() const { return kind() == Kind::RequireConfirmation; }
  [[nodiscard]] bool is_deny() const { return kind() == Kind::Deny; }
  // The reason text of whichever variant this is.
  [[nodiscard]] const std::string& reason() const;
  // The risk of a RequireConfirmation decision; nullopt for the other variants.
  [[nodiscard]] std::optional<RiskLevel> confirmation_risk() const;
  [[nodiscard]] const Variant& variant() const { return value_; }

  bool operator==(const GuardDecision&) const = default;

 private:
  Variant value_;
};

}  // namespace tavrix::guard
