#pragma once

// The records of one chat turn (TavrixAgent::run_brain_turn): what it is given, what it gives
// back, and the two small builders the request road and the turn share.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/agent/llm_plan.hpp"
#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/memory/records.hpp"

namespace tavrix::agent {

// Receives each piece of answer text meant for the window, in order. The send_command road
// binds it to the window's "chat-token" event; a queued task passes an empty one and nothing is
// sent. Called on the turn's own thread.
using ChatTokenSink = std::function<void(std::string_view text)>;

// What one chat turn works on. The views must stay valid for the call.
struct BrainTurnInput {
  std::string_view request{};  // the command, trimmed of white space
  // format_memory_line lines joined by "\n", or the no-memory text.
  std::string_view memory_context{};
  // The session's newest turns before this request, oldest first.
  std::span<const memory::ConversationTurn> recent_turns{};
  base::OperatingMode mode = base::OperatingMode::Offline;
  bool has_personal_context = false;  // the memory recall found at least one memory
};

// What a chat turn decided: an answer (a single respond_only step carrying it) or a plan.
struct BrainTurnOutcome {
  std::string planning_source;  // where the answer or plan came from
  std::vector<PlanStep> steps;
  std::optional<std::string> assistant_reply;
  // Milliseconds to the first streamed piece; 1 for a cached answer.
  std::optional<std::uint64_t> first_token_ms;
  std::string routing_note;  // why the model was chosen

  friend bool operator==(const BrainTurnOutcome&, const BrainTurnOutcome&) = default;
};

// "- [{category}] {content}": one recalled memory as the prompts show it. Pure.
std::string format_memory_line(const memory::MemoryItem& item);

// The model's plan steps as plan steps: indices 0, 1, 2… in order, tool, description and args
// taken over, scope and risk from the tool policy (build_plan_step). Pure.
std::vector<PlanStep> collect_plan_steps(std::span<const LlmPlanStep> steps);

}  // namespace tavrix::agent
