// The reader of model-written plans and the clean-text extraction. Neither throws; each gives
// the same answer twice; a plan that was read, written out in its canonical form and read again
// is the same plan; the clean text is the plan's summary when it has one that is not blank, and
// otherwise the answer with its edges tidied, which is always a part of the answer.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/agent/llm_plan.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

// The canonical written form of a plan: {"summary", "steps": [{"tool", "description", "args"}]}.
std::string write_plan(const tavrix::agent::LlmPlanPayload& plan) {
  using tavrix::base::Json;
  Json steps = Json::array();
  for (const auto& step : plan.steps) {
    steps.push_back(
        Json{{"tool", step.tool}, {"description", step.description}, {"args", step.args}});
  }
  return tavrix::base::dump_compact(Json{{"summary", plan.summary}, {"steps", steps}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = tavrix::agent;
  const std::string_view answer = tavrix::fuzz::as_text(data, size);

  const auto plan = agent::parse_llm_plan_json(answer);
  FUZZ_CHECK(plan == agent::parse_llm_plan_json(answer));
  const std::string clean = agent::extract_clean_text_from_llm(answer);
  FUZZ_CHECK(clean == agent::extract_clean_text_from_llm(answer));

  if (plan && !tavrix::base::trim(plan->summary).empty()) {
    FUZZ_CHECK(clean == plan->summary);
  } else {
    FUZZ_CHECK(answer.find(clean) != std::string_view::npos, clean);
    FUZZ_CHECK(tavrix::base::trim(clean).size() == clean.size(), clean);
  }

  if (plan) {
    const std::string written = write_plan(*plan);
    const auto again = agent::parse_llm_plan_json(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(*again == *plan, written);
  }
  return 0;
}
