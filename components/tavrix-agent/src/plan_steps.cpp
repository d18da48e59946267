/*
 * Turns a tool call into a PlanStep carrying the permission scope and risk that the guard judges
 * it by. build_plan_step takes both from tool_policy, which looks in the agent's own table first
 * and asks the device layer about any other name. The step loop's guard check then uses that scope
 * and risk together with the text from extract_step_target. StepOutcome::from_hands brings a
 * device action's result into the form the agent's steps use.
 */
#include "tavrix/agent/plan_steps.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tavrix/base/unicode.hpp"
#include "tool_args.hpp"

namespace tavrix::agent {
namespace {

using guard::PermissionScope;
using guard::RiskLevel;

struct ToolRow {
  std::string_view tool;
  hands::ActionPolicy policy;
};

// The agent's tool table; it takes precedence over the device-action table.
constexpr auto kToolTable = std::to_array<ToolRow>({
    {"open_app", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"open_browser_search", {PermissionScope::AppLaunch, RiskLevel::SafeLocal}},
    {"p2p_sync", {PermissionScope::P2PSync, RiskLevel::Consequential}},
    {"web_search", {PermissionScope::WebBrowse, RiskLevel::ReadOnly}},
    {"research_suppliers", {PermissionScope::WebBrowse, RiskLevel::ReadOnly}},
    {"read_emails", {PermissionScope::EmailRead, RiskLevel::ReadOnly}},
    {"email_draft", {PermissionScope::EmailSend, RiskLevel::Consequential}},
    {"respond_only", {PermissionScope::SpeechRecognition, RiskLevel::ReadOnly}},
    {"whatsapp_prepare", {PermissionScope::MessagingSend, RiskLevel::SafeLocal}},
    {"whatsapp_send", {PermissionScope::MessagingSend, RiskLevel::Consequential}},
    {"memory_remember", {PermissionScope::FileWrite, RiskLevel::SafeLocal}},
    {"create_document", {PermissionScope::FileWrite, RiskLevel::SafeLocal}},
    {"organize_directory_preview", {PermissionScope::FileRead, RiskLevel::ReadOnly}},
    {"organize_directory_apply", {PermissionScope::FileWrite, RiskLevel::Consequential}},
});

// The args keys that name a step's target, most specific first.
constexpr std::array<std::string_view, 6> kTargetKeys = {"recipient", "to",       "path",
                                                         "app",       "filename", "query"};

}  // namespace

hands::ActionPolicy tool_policy(std::string_view tool) {
  for (const ToolRow& row : kToolTable) {
    if (row.tool == tool) return row.policy;
  }
  return hands::DeviceHands::required_policy(tool);
}

PlanStep build_plan_step(std::uint64_t index, std::string tool, std::string description,
                         base::Json args) {
  // The policy and the confirm_send check read `tool` and `args`, so both must come before the
  // moves into the step below.
  hands::ActionPolicy policy = tool_policy(tool);
  // A staged WhatsApp message that is also to be sent is judged as a send, so the guard asks
  // for the user's approval first.
  if (tool == "whatsapp_prepare" && flag_arg(args, "confirm_send")) {
    // std::max goes by the order of RiskLevel's enumerators: this can raise the table's risk but
    // never lower it.
    policy.risk = std::max(policy.risk, RiskLevel::Consequential);
  }
  PlanStep step;
  step.index = index;
  step.tool = std::move(tool);
  step.description = std::move(description);
  step.args = std::move(args);
  step.scope = policy.scope;
  step.risk = policy.risk;
  step.status = StepStatus::Pending;
  return step;
}

// The guard judges this text, and a saved trust rule is stored for it, so the key order decides
// what an approval covers. Missing, non-string and blank values are passed over: {"to": " ",
// "path": "~/Docs"} gives "~/Docs". The value is returned untrimmed; with no usable key the tool's
// name stands in.
std::string extract_step_target(const PlanStep& step) {
  if (step.args.is_object()) {
    for (std::string_view key : kTargetKeys) {
      auto it = step.args.find(key);
      if (it == step.args.end() || !it->is_string()) continue;
      const auto& text = it->get_ref<const std::string&>();
      if (!base::trim(text).empty()) return text;
    }
  }
  return step.tool;
}

StepOutcome StepOutcome::from_hands(hands::HandsOutcome outcome) {
  StepOutcome result;
  result.output_summary = std::move(outcome.summary);
  result.artifacts = std::move(outcome.artifacts);
  result.limitation = std::move(outcome.limitation);
  result.success = outcome.success;
  result.verified = outcome.verified;
  return result;
}

}  // namespace tavrix::agent
