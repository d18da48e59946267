#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/json.hpp"

namespace tavrix::agent {

// One step of a plan the language model wrote. The model's text is data: nothing here is run
// or interpreted beyond reading it as JSON.
struct LlmPlanStep {
  std::string tool;           // required
  std::string description;    // "" when absent
  base::Json args = nullptr;  // any JSON value; null when absent

  friend bool operator==(const LlmPlanStep&, const LlmPlanStep&) = default;
};

// A plan the language model wrote: a short summary and its steps.
struct LlmPlanPayload {
  std::string summary;  // "" when absent
  std::vector<LlmPlanStep> steps;

  friend bool operator==(const LlmPlanPayload&, const LlmPlanPayload&) = default;
};

// Reads the model's answer as a plan. The answer is trimmed, stripped of trailing double quotes
// and trimmed again; that text is read whole, and when that fails, once more from its first "{"
// through its last "}". Either reading must be exactly one JSON value nested at most 127 levels
// deep: an object {"summary", "steps"} (or an array [summary, steps]) whose steps are objects
// {"tool", "description", "args"} (or arrays [tool, description, args]); unknown members are
// skipped whatever they hold, and keys repeated inside them or inside args are read with the
// last one winning; a record member given twice, a member of the wrong type (null included,
// args excepted), a step without a tool or an over-long array fail. Returns nullopt when neither
// reading gives a plan; a payload without steps is still a payload. Pure; any thread; never fails
// otherwise.
std::optional<LlmPlanPayload> parse_llm_plan_json(std::string_view answer);

// The text to show for the model's answer: the plan's summary, as stored, when the answer holds
// a plan whose summary has something besides white space; otherwise the answer trimmed,
// stripped of trailing double quotes and trimmed again. Pure; any thread.
std::string extract_clean_text_from_llm(std::string_view answer);

}  // namespace tavrix::agent
