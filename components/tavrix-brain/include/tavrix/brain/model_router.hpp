#pragma once

// Which installed language model answers a request: the request's complexity graded from its
// words, the user's performance preference, and the machine's memory, power and thermal state.
// Everything here is a pure function: no I/O, any thread, any number of calls at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/brain/model_catalog.hpp"

namespace tavrix::brain {

// The four language models the router knows by id.
inline constexpr std::string_view kNanoModelId = "dovra-tavrix-nano";
inline constexpr std::string_view kCoreModelId = "dovra-tavrix-core";
inline constexpr std::string_view kSmartModelId = "dovra-tavrix-smart";
inline constexpr std::string_view kAdvancedModelId = "dovra-tavrix-advanced";

// The user's trade-off between speed and answer quality.
enum class PerformancePreference : std::uint8_t { Auto, Fast, Balanced, Maximum };

// The memory store's preference key holding the stored text.
inline constexpr std::string_view kPerformancePreferenceKey = "performance_preference";

// The stored text: "auto", "fast", "balanced", "maximum".
std::string_view performance_preference_text(PerformancePreference preference);
// The name notes show: "Auto", "Fast", "Balanced", "Maximum".
std::string_view performance_preference_name(PerformancePreference preference);
// Reads any text: trimmed of Unicode white space and lower-cased, then "fast", "eco" or "speed"
// give Fast; "balanced" Balanced; "maximum", "max", "deep" or "quality" Maximum; everything
// else (the empty text and "auto" included) Auto. Never fails.
PerformancePreference performance_preference_from_str_loose(std::string_view text);

// How much thought a request needs.
enum class TaskComplexity : std::uint8_t { Simple, Standard, Deep };

// "Simple", "Standard", "Deep".
std::string_view task_complexity_name(TaskComplexity complexity);

// Grades a request by its lower-cased, trimmed text, the first matching rule deciding: more than
// 34 words, or one of the heavy phrases ("architect", "refactor", "code review", ...) anywhere,
// is Deep; more than 7 words is Standard; a text beginning with a greeting or quick command
// ("hi", "thanks", "open ", "stop", ... as plain byte prefixes, so "history" begins with "hi")
// is Simple; 6 or 7 words, or "explain", "why" or "how" anywhere, is Standard; else Simple.
TaskComplexity classify_task_complexity(std::string_view text);

// What the router knows of the request and the machine.
struct RoutingContext {
  std::string text;      // the request to classify
  std::string platform;  // the diagnostics' os ("linux"); "ios" and "android" mean a mobile device
  std::optional<std::string> active_model_id;  // the model the server was last started with
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  bool on_battery = false;
  bool thermal_throttled = false;
  PerformancePreference preference = PerformancePreference::Auto;

  bool operator==(const RoutingContext&) const = default;
};

// The router's choice.
struct ModelRoute {
  std::string note;                     // one sentence explaining the choice
  std::optional<std::string> model_id;  // empty only when no language model is installed

  bool operator==(const ModelRoute&) const = default;
};

// Whether `model_id` may be chosen: it must be an installed language model of `rows` (rows of
// the model listing: `installed` true and kind llm), and then the active model always fits;
// advanced needs a desktop platform, no throttling, 15800 MB total and more than 8599 MB
// available; smart 7500 and more than 3999; core 7500 and more than 2599; nano 3500 and more
// than 1099. No other id fits unless it is the active one.
bool candidate_fits(std::string_view model_id, std::span<const ModelCatalogEntry> rows,
                    const RoutingContext& context);

// Chooses the model for the request among the installed language models of `rows` (catalogue
// order): keeps the active model when its reuse rule allows, else walks the candidate order of
// the preference and complexity and takes the first that fits, else the smallest installed model
// by estimated_ram_mb. Without an installed language model the route has no model id. Never
// fails.
ModelRoute route_model_for_task(std::span<const ModelCatalogEntry> rows,
                                const RoutingContext& context);

}  // namespace tavrix::brain
