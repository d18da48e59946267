#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrix/base/json.hpp"

namespace tavrix::hands {

// The result of a device action that succeeded at the system level (the action ran; `success`
// says whether it did what it set out to do). A plain value owned by the caller.
struct HandsOutcome {
  std::string action;                      // the action's name as recorded, e.g. "open_app"
  std::string summary;                     // one human-readable sentence or paragraph
  std::vector<std::string> artifacts;      // paths of files written or URLs opened
  std::optional<std::string> limitation;   // what the user still has to do, if anything
  base::Json data = base::Json::object();  // action-specific facts, keys in ascending order
  bool success = false;
  bool verified = false;  // the effect was checked after the action
};

}  // namespace tavrix::hands
