// The readers of a typed directive: the keyword planner and the conversation rules. Each gives
// the same answer twice; they read a full lower-case copy, so upper-casing ASCII letters changes
// which rule applies in nothing (the tools planned, the tone, the question test); invalid UTF-8
// reads as its repaired text. A plan is numbered 0, 1, 2..., takes each step's scope and risk from
// the tool policy and holds only valid UTF-8; without network access it is the same rule's plan
// with the network steps left out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/agent/conversation_rules.hpp"
#include "tavrix/agent/keyword_planner.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

namespace agent = tavrix::agent;
using Plan = std::optional<std::vector<agent::PlanStep>>;

std::vector<std::string> tools_of(const Plan& plan) {
  std::vector<std::string> tools;
  if (plan) {
    for (const auto& step : *plan) tools.push_back(step.tool);
  }
  return tools;
}

bool all_text_valid(const tavrix::base::Json& value) {
  if (value.is_string()) return tavrix::base::is_valid_utf8(value.get<std::string>());
  if (!value.is_structured()) return true;
  for (const auto& [key, child] : value.items()) {
    if (!tavrix::base::is_valid_utf8(key) || !all_text_valid(child)) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrix::fuzz::as_text(data, size);
  const std::string upper = ascii_upper(text);

  const Plan online = agent::deterministic_intent_plan(text, agent::NetworkAccess::Allowed);
  const Plan offline = agent::deterministic_intent_plan(text, agent::NetworkAccess::Denied);
  FUZZ_CHECK(online == agent::deterministic_intent_plan(text, agent::NetworkAccess::Allowed));
  FUZZ_CHECK(online.has_value() == offline.has_value());
  FUZZ_CHECK(tools_of(online) ==
                 tools_of(agent::deterministic_intent_plan(upper, agent::NetworkAccess::Allowed)),
             upper);
  if (!tavrix::base::is_valid_utf8(text)) {
    FUZZ_CHECK(online == agent::deterministic_intent_plan(tavrix::base::sanitize_utf8(text),
                                                          agent::NetworkAccess::Allowed));
  }

  for (const Plan* plan : {&online, &offline}) {
    if (!*plan) continue;
    FUZZ_CHECK(!(*plan)->empty());
    for (std::size_t i = 0; i < (*plan)->size(); ++i) {
      const agent::PlanStep& step = (**plan)[i];
      FUZZ_CHECK(step.index == i);
      const auto policy = agent::tool_policy(step.tool);
      FUZZ_CHECK(step.scope == policy.scope && step.risk == policy.risk, step.tool);
      FUZZ_CHECK(step.status == agent::StepStatus::Pending);
      FUZZ_CHECK(tavrix::base::is_valid_utf8(step.description), step.description);
      FUZZ_CHECK(all_text_valid(step.args), tavrix::base::dump_compact(step.args));
    }
  }
  // Offline, the same rule applies, with a subset of its steps in the same order.
  const auto online_tools = tools_of(online);
  std::size_t next = 0;
  for (const std::string& tool : tools_of(offline)) {
    while (next < online_tools.size() && online_tools[next] != tool) ++next;
    FUZZ_CHECK(next < online_tools.size(), tool);
    ++next;
  }

  const std::string_view tone = agent::detect_user_tone(text);
  FUZZ_CHECK(tone == agent::detect_user_tone(upper));
  FUZZ_CHECK(agent::looks_like_conversational_query(text) ==
             agent::looks_like_conversational_query(upper));
  return 0;
}
