#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/hands/hands_outcome.hpp"

namespace tavrix::agent {

// The scope and risk under which the guard judges a step of this tool: the agent's own tool
// table first (exact, case-sensitive match), then the device-action table, which gives
// system_admin at Critical risk for any name it does not know. Pure; never fails.
hands::ActionPolicy tool_policy(std::string_view tool);

// A new step of a plan: the given index (never renumbered), tool, description and args taken
// over unchanged, scope and risk from tool_policy, status Pending, not verified, no summary,
// no limitation, no artifacts. A whatsapp_prepare step whose args hold confirm_send as the JSON
// true is planned at Consequential risk at least, as a send is. Pure; never fails.
PlanStep build_plan_step(std::uint64_t index, std::string tool, std::string description,
                         base::Json args);

// The one text of a step that the guard matches against trust rules and the confirmation gate
// shows: the first of args' "recipient", "to", "path", "app", "filename", "query" that holds a
// string with something besides white space, returned as stored (untrimmed); else the tool
// name. Pure; never fails.
std::string extract_step_target(const PlanStep& step);

// The result of running one plan step. A plain value.
struct StepOutcome {
  std::string output_summary;  // becomes the step's output_summary
  std::vector<std::string> artifacts;
  std::optional<std::string> limitation;  // what the step left undone
  bool success = false;
  bool verified = false;  // the result was checked after the action

  // Takes over a device action's result; its action name and data are dropped.
  static StepOutcome from_hands(hands::HandsOutcome outcome);

  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

}  // namespace tavrix::agent
