#pragma once

#include <optional>
#include <string>

#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::core {

// What one send_command did: the text it ran (the input as received on the standby and
// bare-wake paths), what the speech recogniser found in it, the awake flag afterwards, the
// executed request's report and the result of speaking. A plain value.
struct CommandOutcome {
  std::string transcript_or_input{};
  bool wake_triggered = false;
  bool entered_standby = false;
  bool active_awake = true;
  std::optional<agent::TaskExecutionReport> task_report{};  // none on standby and wake paths
  std::optional<voice::SpeechResult> spoken_outcome{};      // none when not spoken or it failed

  bool operator==(const CommandOutcome&) const = default;
};

// The outcome as one JSON object with its six keys in field order; an absent report or speech
// result as null. Pure.
base::OrderedJson serialize_command_outcome(const CommandOutcome& outcome);

}  // namespace tavrix::core
