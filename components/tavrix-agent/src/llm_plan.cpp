#include "tavrix/agent/llm_plan.hpp"

#include <utility>

#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

using base::Json;

// Trim, drop trailing double quotes, trim again.
std::string_view tidy_answer(std::string_view answer) {
  std::string_view text = base::trim(answer);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return base::trim(text);
}

// A string member: absent gives the fallback; any other type (null included) fails.
std::optional<std::string> string_member(const Json& object, std::string_view key,
                                         std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(fallback);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<LlmPlanStep> read_step(const Json& value) {
  LlmPlanStep step;
  if (value.is_object()) {
    auto tool = value.find("tool");
    if (tool == value.end() || !tool->is_string()) return std::nullopt;
    step.tool = tool->get<std::string>();
    auto description = string_member(value, "description", "");
    if (!description) return std::nullopt;
    step.description = std::move(*description);
    if (auto args = value.find("args"); args != value.end()) step.args = *args;
    return step;
  }
  if (value.is_array()) {
    // [tool, description, args]; at least the tool.
    if (value.empty() || value.size() > 3 || !value[0].is_string()) return std::nullopt;
    step.tool = value[0].get<std::string>();
    if (value.size() > 1) {
      if (!value[1].is_string()) return std::nullopt;
      step.description = value[1].get<std::string>();
    }
    if (value.size() > 2) step.args = value[2];
    return step;
  }
  return std::nullopt;
}

std::optional<std::vector<LlmPlanStep>> read_steps(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<LlmPlanStep> steps;
  steps.reserve(value.size());
  for (const Json& item : value) {
    auto step = read_step(item);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}

std::optional<LlmPlanPayload> read_payload(std::string_view text) {
  // The strict reader refuses duplicate members and a 128th level of nesting.
  auto parsed = base::parse_strict(text, base::kDefaultJsonDepth);
  if (!parsed) return std::nullopt;
  const Json& value = *parsed;

  LlmPlanPayload payload;
  if (value.is_object()) {
    auto summary = string_member(value, "summary", "");
    if (!summary) return std::nullopt;
    payload.summary = std::move(*summary);
    if (auto steps = value.find("steps"); steps != value.end()) {
      auto read = read_steps(*steps);
      if (!read) return std::nullopt;
      payload.steps = std::move(*read);
    }
    return payload;
  }
  if (value.is_array()) {
    // [summary, steps]
    if (value.size() > 2) return std::nullopt;
    if (!value.empty()) {
      if (!value[0].is_string()) return std::nullopt;
      payload.summary = value[0].get<std::string>();
    }
    if (value.size() > 1) {
      auto read = read_steps(value[1]);
      if (!read) return std::nullopt;
      payload.steps = std::move(*read);
    }
    return payload;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LlmPlanPayload> parse_llm_plan_json(std::string_view answer) {
  const std::string_view candidate = tidy_answer(answer);
  if (auto payload = read_payload(candidate)) return payload;

  // One repair: the slice from the first "{" through the last "}".
  const std::size_t open = candidate.find('{');
  const std::size_t close = candidate.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return read_payload(candidate.substr(open, close - open + 1));
}

std::string extract_clean_text_from_llm(std::string_view answer) {
  if (auto payload = parse_llm_plan_json(answer);
      payload && !base::trim(payload->summary).empty()) {
    return std::move(payload->summary);
  }
  return std::string(tidy_answer(answer));
}

}  // namespace tavrix::agent
