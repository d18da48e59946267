#pragma once

#include <string_view>

#include "tavrix/memory/tavrix_memory.hpp"

namespace tavrix::agent {

// The correction kind under which style corrections are stored.
inline constexpr std::string_view kConversationStyleKind = "conversation_style";

// One of four fixed style hints for the system prompt of a conversational answer, chosen from a
// full Unicode lower-case copy of the request: pressed for time ("urgent", "asap", "quickly",
// "hurry", "right now"), else frustrated ("frustrat", "annoy", "broken", "doesn't work",
// "stuck"), else upbeat ("!", "awesome", "great news", "excited"), else the default hint.
// Triggers match anywhere, also inside longer words. The returned text is static. Pure.
std::string_view detect_user_tone(std::string_view request);

// True when the request, lower-cased and trimmed of white space, is not empty and ends in "?"
// or begins with "what ", "who ", "how ", "why ", "explain ", "describe ", "list ", "in ",
// "tell me " or "summarize ". Pure.
bool looks_like_conversational_query(std::string_view request);

// When the lower-cased request holds a standing instruction about how to be answered ("from now
// on", "always reply", "always respond", "keep answers shorter", "be more concise", "don't be so
// long", "i prefer ", "call me "), stores the request as typed through the memory store's
// record_user_correction with the kind "conversation_style"; the store may refuse (learning
// off, a secret). Best effort: the store's answer, refusal or error is dropped. Blocks on the
// store's connection lock; any thread.
void maybe_learn_user_correction(const memory::TavrixMemory& memory, std::string_view request);

}  // namespace tavrix::agent
