/*
 * Answers questions about a decision whichever alternative it holds; the reason is returned by
 * reference, so it lives only as long as the decision.
 */
#include "tavrix/guard/guard_decision.hpp"

namespace tavrix::guard {

const std::string& GuardDecision::reason() const {
  return std::visit([](const auto& decision) -> const std::string& { return decision.reason; },
                    value_);
}

std::optional<RiskLevel> GuardDecision::confirmation_risk() const {
  if (const auto* confirm = std::get_if<RequireConfirmation>(&value_)) return confirm->risk;
  return std::nullopt;
}

}  // namespace tavrix::guard
