#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/operating_mode.hpp"

namespace tavrix::agent {

// Whether a plan may include steps that reach the network.
enum class NetworkAccess {
  Denied,
  Allowed,
};

// Allowed in every mode but Offline.
constexpr NetworkAccess network_access_for(base::OperatingMode mode) {
  return mode == base::OperatingMode::Offline ? NetworkAccess::Denied : NetworkAccess::Allowed;
}

// Plans an everyday directive (a WhatsApp message, reading mail, tidying a folder, a Chrome
// search, a research report, a document, a memory note, opening an app) by fixed keyword rules,
// without the language model. The rules test a full Unicode lower-case copy of the text; values
// placed in the steps are cut from the text as given (case kept), always at character
// boundaries. Returns nullopt when no rule applies, else a non-empty plan with indices 0, 1, 2…
// and each step's scope and risk from the tool policy. With network access denied, the Chrome
// rule plans only the browser search and the research rule only the report document. Invalid
// UTF-8 in the text is read as U+FFFD. Pure; any thread; never fails.
std::optional<std::vector<PlanStep>> deterministic_intent_plan(std::string_view text,
                                                               NetworkAccess network);

}  // namespace tavrix::agent
