/*
 * Sorts a user's request by fixed phrases: it picks a tone hint, tells whether the request reads
 * as a question, and hands lasting style wishes to memory. The three functions are independent and
 * share no state. Each lower-cases the request first, so the phrase tables must be written in
 * lower case.
 */
#include "tavrix/agent/conversation_rules.hpp"

#include <array>
#include <string>

#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {
namespace {

struct ToneGroup {
  std::array<std::string_view, 5> triggers;  // unused slots stay empty and are skipped
  std::string_view hint;
};

// Tested in this order; the first group with a trigger in the request wins.
constexpr std::array<ToneGroup, 3> kToneGroups = {{
    {{"urgent", "asap", "quickly", "hurry", "right now"},
     "User seems pressed for time \u2014 give the answer or action immediately in 1\u20132 crisp "
     "sentences."},
    {{"frustrat", "annoy", "broken", "doesn't work", "stuck"},
     "User sounds frustrated \u2014 acknowledge smoothly without being melodramatic, and focus "
     "directly on fixing the problem."},
    {{"!", "awesome", "great news", "excited"},
     "User sounds upbeat \u2014 match their energy briefly with confident warmth and light wit."},
}};

constexpr std::string_view kDefaultTone =
    "Respond naturally, concisely, and directly like a trusted personal assistant.";

// The trailing space makes a prefix match a whole word: "what time is it" matches, "whatever" does
// not.
constexpr std::array<std::string_view, 10> kQuestionPrefixes = {
    "what ",     "who ",  "how ", "why ",     "explain ",
    "describe ", "list ", "in ",  "tell me ", "summarize "};

constexpr std::array<std::string_view, 8> kCorrectionPhrases = {
    "from now on",     "always reply",     "always respond", "keep answers shorter",
    "be more concise", "don't be so long", "i prefer ",      "call me "};

bool contains(std::string_view text, std::string_view needle) {
  // The empty test matters because find() reports an empty needle at position 0: the unused slot
  // in the last tone group would then match each request and kDefaultTone would never be returned.
  return !needle.empty() && text.find(needle) != std::string_view::npos;
}

}  // namespace

// The returned view points at string literals, so it stays valid after the call. Group order
// decides mixed requests: "it's broken!" gets the frustrated hint, not the upbeat one.
std::string_view detect_user_tone(std::string_view request) {
  const std::string lower = base::to_lower_full(request);
  for (const ToneGroup& group : kToneGroups) {
    for (std::string_view trigger : group.triggers) {
      if (contains(lower, trigger)) return group.hint;
    }
  }
  return kDefaultTone;
}

bool looks_like_conversational_query(std::string_view request) {
  const std::string lower = base::to_lower_full(request);
  // This view points into `lower`, which must outlive it.
  const std::string_view text = base::trim(lower);
  if (text.empty()) return false;
  if (text.back() == '?') return true;
  for (std::string_view prefix : kQuestionPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void maybe_learn_user_correction(const memory::TavrixMemory& memory, std::string_view request) {
  const std::string lower = base::to_lower_full(request);
  for (std::string_view phrase : kCorrectionPhrases) {
    if (contains(lower, phrase)) {
      // Best effort: a stored memory, a refusal (learning off, a secret) and a store error all
      // leave the request to go on unchanged.
      [[maybe_unused]] const auto outcome =
          memory.record_user_correction(kConversationStyleKind, request);
      // Stopping at the first match records a request holding two phrases once.
      return;
    }
  }
}

}  // namespace tavrix::agent
