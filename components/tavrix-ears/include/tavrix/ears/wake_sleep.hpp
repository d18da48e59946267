#pragma once

#include <string>
#include <string_view>

#include "tavrix/ears/records.hpp"

namespace tavrix::ears {

// The configured phrases the core builds its recogniser with.
inline constexpr std::string_view kDefaultWakePhrase = "zto mcqon prqyag";
inline constexpr std::string_view kDefaultSleepPhrase = "dovra tavrix turn off yourself";

// The text lower-cased (full Unicode), every character that is neither alphanumeric nor white
// space made a blank, and the words joined by single spaces.
std::string normalize_for_phrases(std::string_view text);

// Looks for sleep and wake phrases in the normalised text, as plain substrings (inside words
// too). Sleep: `sleep_phrase`, "turn off yourself" or "tavrix turn off". Wake: the first of
// `wake_phrase`, "hey dovratavrix", "hey tavrix", "dovra tavrix", "vediravadev" that occurs (list
// order decides); the command is then what follows its first occurrence, trimmed, and without
// one it is the input itself, trimmed. The configured phrases are matched as given. Pure.
WakeSleepAnalysis analyze_wake_and_sleep(std::string_view text, std::string_view wake_phrase,
                                         std::string_view sleep_phrase);

}  // namespace tavrix::ears
