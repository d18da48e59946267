#pragma once

#include <string_view>
#include <vector>

#include "tavrix/voice/voice_records.hpp"

namespace tavrix::voice {

// The voices in `espeak-ng --voices=en` output, in line order. The header line (its first column
// is not a number), mbrola voices (File "mb/...") and languages without a region ("en",
// "variant") are skipped. id: the File column ("gmw/en-US", what -v takes); name: the VoiceName
// column with "_" as blanks; locale: the language's first subtag, "_" and its second in upper
// case ("en-gb-x-rp" gives "en_GB"); backend "Linux Native Speech (Offline)", license "espeak-ng
// (GPL-3.0-or-later)", commercial-safe. Pure.
std::vector<VoiceOption> parse_espeak_voices(std::string_view output);

// The voices in macOS `say -v ?` output, in line order: on each trimmed line holding a "#", the
// words before the first "#"; the last is the locale, which must begin with "en_", and the others,
// joined by single spaces, are both id and name. Lines with fewer than two words are skipped.
// backend "macOS Native Speech (Offline)", license "macOS Platform SDK", commercial-safe. Pure.
std::vector<VoiceOption> parse_say_voices(std::string_view output);

// The single entry listed when no voice is found: "default", "System Default Voice", "en_US",
// "Native OS TTS", "OS SDK", commercial-safe.
VoiceOption fallback_voice();

}  // namespace tavrix::voice
