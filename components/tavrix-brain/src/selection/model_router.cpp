/*
 * Decides which installed language model should answer a request, and explains the choice in a
 * note. The text is first classed as Simple, Standard or Deep. If the active model is good enough
 * for that class it is kept, which saves a reload; otherwise the preference and the class pick an
 * order of candidates, and the first one that fits memory, heat and platform wins. If none fits,
 * the smallest installed model is taken, so a route lacks a model id only when no language model
 * is installed. Nothing is stored between calls: the result depends on the rows and the context
 * alone.
 */
#include "tavrix/brain/model_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tavrix/base/unicode.hpp"

namespace tavrix::brain {
namespace {

constexpr std::size_t kDeepWordCount = 34;      // more words than this: Deep
constexpr std::size_t kStandardWordCount = 7;   // more words than this: Standard
constexpr std::size_t kMidLengthWordCount = 6;  // 6 or 7 words without a quick prefix: Standard

// Searched for anywhere in the lowered text, so entries must be in lower case, and "refactor" also
// finds "refactoring".
constexpr std::array<std::string_view, 15> kDeepPhrases = {
    "architect",       "architecture",    "compare in detail",  "comprehensive",
    "deep dive",       "detailed report", "refactor",           "algorithm",
    "debug this",      "security audit",  "financial analysis", "write a complete",
    "multi-step plan", "code review",     "benchmark"};

// Compared with the start of the lowered text. The space at the end of "open " and "launch " asks
// for a whole word: "opening hours" does not match.
constexpr std::array<std::string_view, 16> kSimplePrefixes = {
    "hi",    "hello",   "hey",  "thanks", "thank you", "good morning", "good evening", "what time",
    "open ", "launch ", "mute", "stop",   "pause",     "yes",          "no",           "ok"};

constexpr std::array<std::string_view, 3> kStandardWords = {"explain", "why", "how"};

using Candidates = std::array<std::string_view, 4>;
// The front entry is the preferred model and the rest are tried in turn. Each order lists all four
// ids, so a fallback can reach any of them.
constexpr Candidates kSmallFirst = {kNanoModelId, kCoreModelId, kSmartModelId, kAdvancedModelId};
constexpr Candidates kCoreFirst = {kCoreModelId, kSmartModelId, kNanoModelId, kAdvancedModelId};
constexpr Candidates kLargestFirst = {kAdvancedModelId, kCoreModelId, kSmartModelId, kNanoModelId};

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(
      needles, [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool is_installed_llm(const ModelCatalogEntry& row) {
  return row.installed && row.kind == ModelKind::Llm;
}

// The installed language models in catalogue order.
std::vector<const ModelCatalogEntry*> installed_llms(std::span<const ModelCatalogEntry> rows) {
  // The pointers refer to the caller's rows and are valid only as long as those are.
  std::vector<const ModelCatalogEntry*> out;
  for (const ModelCatalogEntry& row : rows) {
    if (is_installed_llm(row)) out.push_back(&row);
  }
  return out;
}

bool is_installed(std::span<const ModelCatalogEntry* const> installed, std::string_view id) {
  return std::ranges::any_of(installed,
                             [id](const ModelCatalogEntry* row) { return row->id == id; });
}

bool is_mobile(std::string_view platform) {
  return platform == "ios" || platform == "android";
}

// Whether the running model may answer this request without a switch.
bool reuse_allowed(std::string_view active, TaskComplexity complexity,
                   std::span<const ModelCatalogEntry> rows, const RoutingContext& context) {
  const PerformancePreference pref = context.preference;
  // The smallest model keeps Simple tasks only, unless the user asked for speed; other tasks go
  // through the candidate order.
  if (active == kNanoModelId) {
    return pref == PerformancePreference::Fast || complexity == TaskComplexity::Simple;
  }
  if (active == kCoreModelId) {
    if (complexity != TaskComplexity::Deep) return true;
    // For a Deep task the core model stays only under Auto or Balanced, and only on battery or
    // when the advanced model cannot be used. With 8000 MB available the advanced model does not
    // fit, so a switch would gain nothing.
    const bool modest =
        pref == PerformancePreference::Auto || pref == PerformancePreference::Balanced;
    return modest && (context.on_battery || !candidate_fits(kAdvancedModelId, rows, context));
  }
  if (active == kSmartModelId) return complexity != TaskComplexity::Deep;
  // Once loaded, the advanced model answers even Simple tasks, until the device is throttled by
  // heat.
  if (active == kAdvancedModelId) return !context.thermal_throttled;
  return false;
}

// Returns a reference to one of the constant orders above, so it stays valid after the call. The
// order is only a wish: whether a model can run is left to candidate_fits.
const Candidates& candidate_order(PerformancePreference pref, TaskComplexity complexity,
                                  const RoutingContext& context) {
  switch (pref) {
    case PerformancePreference::Fast:
      return kSmallFirst;
    case PerformancePreference::Balanced:
      return kCoreFirst;
    case PerformancePreference::Auto:
      if (complexity == TaskComplexity::Simple) return kSmallFirst;
      // Under Auto the largest model comes first only for Deep tasks with mains power and no
      // throttling.
      if (complexity == TaskComplexity::Deep && !context.on_battery && !context.thermal_throttled) {
        return kLargestFirst;
      }
      return kCoreFirst;
    case PerformancePreference::Maximum:
      // Heat is not asked about here. While throttled, candidate_fits refuses the advanced model
      // unless it is the active one, and the route moves on to the core model.
      if (complexity == TaskComplexity::Deep && !context.on_battery) return kLargestFirst;
      return kCoreFirst;
  }
  return kCoreFirst;
}

std::string selected_note(std::string_view id, TaskComplexity complexity,
                          const RoutingContext& context) {
  return fmt::format("Selected {} for {} task (pref={}, avail_ram={}MB).", id,
                     task_complexity_name(complexity),
                     performance_preference_name(context.preference), context.available_ram_mb);
}

}  // namespace

// These lower-case words are read back by performance_preference_from_str_loose as the same value,
// so the two must change together. The capitalised names below are used in the notes.
std::string_view performance_preference_text(PerformancePreference preference) {
  switch (preference) {
    case PerformancePreference::Auto:
      return "auto";
    case PerformancePreference::Fast:
      return "fast";
    case PerformancePreference::Balanced:
      return "balanced";
    case PerformancePreference::Maximum:
      return "maximum";
  }
  return "auto";
}

std::string_view performance_preference_name(PerformancePreference preference) {
  switch (preference) {
    case PerformancePreference::Auto:
      return "Auto";
    case PerformancePreference::Fast:
      return "Fast";
    case PerformancePreference::Balanced:
      return "Balanced";
    case PerformancePreference::Maximum:
      return "Maximum";
  }
  return "Auto";
}

// Accepts several words for one preference, in any case and with white space around them: " MAX "
// gives Maximum. Anything unknown, also empty text, gives Auto instead of an error.
PerformancePreference performance_preference_from_str_loose(std::string_view text) {
  const std::string lower = base::to_lower_full(base::trim(text));
  if (lower == "fast" || lower == "eco" || lower == "speed") return PerformancePreference::Fast;
  if (lower == "balanced") return PerformancePreference::Balanced;
  if (lower == "maximum" || lower == "max" || lower == "deep" || lower == "quality") {
    return PerformancePreference::Maximum;
  }
  return PerformancePreference::Auto;
}

std::string_view task_complexity_name(TaskComplexity complexity) {
  switch (complexity) {
    case TaskComplexity::Simple:
      return "Simple";
    case TaskComplexity::Standard:
      return "Standard";
    case TaskComplexity::Deep:
      return "Deep";
  }
  return "Simple";
}

// The order of the tests is the rule. Length and deep phrases come first, so 35 words are Deep
// whatever they say, and 8 words that begin with "hello" are already Standard.
TaskComplexity classify_task_complexity(std::string_view text) {
  const std::string lower = base::to_lower_full(base::trim(text));
  const std::size_t words = base::split_white_space(lower).size();
  if (words > kDeepWordCount || contains_any(lower, kDeepPhrases)) return TaskComplexity::Deep;
  if (words > kStandardWordCount) return TaskComplexity::Standard;
  // Tested before the rule for middle lengths, so that "stop the music in the kitchen" is Simple
  // in spite of its 6 words.
  const bool quick = std::ranges::any_of(
      kSimplePrefixes, [&lower](std::string_view prefix) { return lower.starts_with(prefix); });
  if (quick) return TaskComplexity::Simple;
  // Catches short questions that need an explanation: "why is it slow" has only 4 words but is
  // Standard.
  if (words >= kMidLengthWordCount || contains_any(lower, kStandardWords)) {
    return TaskComplexity::Standard;
  }
  return TaskComplexity::Simple;
}

// A model must be installed to fit at all. After that the active model passes without any check of
// memory, heat or platform, since it does not have to be loaded anew.
bool candidate_fits(std::string_view model_id, std::span<const ModelCatalogEntry> rows,
                    const RoutingContext& context) {
  const bool installed = std::ranges::any_of(rows, [model_id](const ModelCatalogEntry& row) {
    return is_installed_llm(row) && row.id == model_id;
  });
  if (!installed) return false;
  if (context.active_model_id == model_id) return true;
  const std::uint64_t total = context.total_ram_mb;
  const std::uint64_t available = context.available_ram_mb;
  // Total memory is compared inclusively and available memory exclusively: 15800 MB in total is
  // enough, but 8599 MB available is not and 8600 is. The smaller models below follow the same
  // scheme, without the platform and heat conditions.
  if (model_id == kAdvancedModelId) {
    return !is_mobile(context.platform) && !context.thermal_throttled && total >= 15800 &&
           available > 8599;
  }
  if (model_id == kSmartModelId) return total >= 7500 && available > 3999;
  if (model_id == kCoreModelId) return total >= 7500 && available > 2599;
  if (model_id == kNanoModelId) return total >= 3500 && available > 1099;
  // An installed model with another id has no known limits and never fits here; it can still be
  // reached as the smallest model in route_model_for_task.
  return false;
}

ModelRoute route_model_for_task(std::span<const ModelCatalogEntry> rows,
                                const RoutingContext& context) {
  const TaskComplexity complexity = classify_task_complexity(context.text);
  const std::vector<const ModelCatalogEntry*> installed = installed_llms(rows);
  if (installed.empty()) {
    return {.note = "No installed DOVRA TAVRIX LLM model found in local vault.", .model_id = {}};
  }

  // Comes before the candidate order, so a model that is good enough stays loaded even if another
  // one would be preferred.
  if (context.active_model_id && is_installed(installed, *context.active_model_id) &&
      reuse_allowed(*context.active_model_id, complexity, rows, context)) {
    return {.note = fmt::format("Reusing already-loaded {} for {} task (avoids decrypt/reload "
                                "latency).",
                                *context.active_model_id, task_complexity_name(complexity)),
            .model_id = context.active_model_id};
  }

  const Candidates& order = candidate_order(context.preference, complexity, context);
  const std::string_view first = order.front();
  if (candidate_fits(first, rows, context)) {
    return {.note = selected_note(first, complexity, context), .model_id = std::string(first)};
  }
  for (const std::string_view id : std::span(order).subspan(1)) {
    if (!candidate_fits(id, rows, context)) continue;
    // The note speaks of a fallback only if the preferred model is installed but did not fit. With
    // 8000 MB in total, 2000 available and the core model first, core and smart are refused, nano
    // is chosen, and the note names core as the model passed over.
    if (!is_installed(installed, first)) {
      return {.note = selected_note(id, complexity, context), .model_id = std::string(id)};
    }
    return {.note = fmt::format("Memory/thermal-aware fallback selected {} instead of {} "
                                "(avail_ram={}MB, thermal_throttle={}).",
                                id, first, context.available_ram_mb, context.thermal_throttled),
            .model_id = std::string(id)};
  }

  // The last resort is taken without a memory check. The list was found not to be empty above, so
  // there is always a smallest entry; among equal estimates the first in catalogue order wins.
  const ModelCatalogEntry* smallest = *std::ranges::min_element(
      installed, {}, [](const ModelCatalogEntry* row) { return row->estimated_ram_mb; });
  return {.note = fmt::format("Low available RAM ({} MB): falling back to smallest installed "
                              "model {}.",
                              context.available_ram_mb, smallest->id),
          .model_id = smallest->id};
}

}  // namespace tavrix::brain
