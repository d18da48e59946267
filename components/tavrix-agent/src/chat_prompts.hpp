#pragma once

// The fixed texts of a chat turn and the prompts and messages it sends to the model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/operating_mode.hpp"
#include "tavrix/brain/chat.hpp"
#include "tavrix/memory/records.hpp"

namespace tavrix::agent::detail {

// Where an answer or plan came from ({} is the reply's model id).
inline constexpr std::string_view kCachedSource = "DOVRA TAVRIX BRAIN ({}, cached)";
inline constexpr std::string_view kBrainSource = "DOVRA TAVRIX BRAIN ({})";
inline constexpr std::string_view kHybridPlannerSource = "DOVRA TAVRIX Unified Hybrid Planner";
inline constexpr std::string_view kOfflinePlannerSource =
    "DOVRA TAVRIX Structured Planner (Offline Ready)";
inline constexpr std::string_view kNoModelSource = "DOVRA TAVRIX AGENT (No Active LLM)";

// Descriptions of the single respond_only step that carries an answer.
inline constexpr std::string_view kCachedStep = "Served from DOVRA TAVRIX safe local cache";
inline constexpr std::string_view kStreamedStep =
    "Responded via DOVRA TAVRIX Unified Brain (streaming)";
inline constexpr std::string_view kDirectStep = "Responded directly using DOVRA TAVRIX Brain";
inline constexpr std::string_view kNoModelStep = "Inform user of local model runtime status";

// The answer given when no model answers.
inline constexpr std::string_view kNoModelAnswer =
    "DOVRA TAVRIX's local language model is not active yet. Open Model Manager to activate "
    "DOVRA TAVRIX CORE or NANO, or ask me directly to open an app, organize files, or run a "
    "research task.";

// Completion limits of the turn.
inline constexpr std::uint32_t kStreamedMaxTokens = 360;
inline constexpr float kStreamedTemperature = 0.35F;
inline constexpr std::uint32_t kPlanningMaxTokens = 420;
inline constexpr float kPlanningTemperature = 0.2F;
// How many recent turns go to the model, and how many characters of each.
inline constexpr std::size_t kRecentTurnsSent = 6;
inline constexpr std::size_t kRecentTurnScalars = 400;

// The operating mode as the prompts show it.
std::string_view mode_label(base::OperatingMode mode);

// The system prompt that asks for a JSON plan.
std::string planning_prompt(std::string_view mode_label, std::string_view memory_context);

// The system prompt of a conversational answer; `website` is the maker's web site address.
std::string conversational_prompt(std::string_view website, std::string_view tone_hint,
                                  std::string_view mode_label, std::string_view memory_context);

// The last kRecentTurnsSent turns (role "assistant" only for exactly "assistant", else "user";
// content cut to kRecentTurnScalars Unicode scalar values), then the request as a user message.
std::vector<brain::ChatMessage> turn_messages(std::span<const memory::ConversationTurn> recent,
                                              std::string_view request);

}  // namespace tavrix::agent::detail
