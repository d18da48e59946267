#pragma once

#include <expected>
#include <string>

#include "tavrix/base/json.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::core {

// Reads the `config` argument of update_voice_config: an object with the keys enabled (a
// boolean), selected_voice (a string) and rate_wpm (an integer from 0 to 4294967295), other
// keys ignored; or an array of exactly those three values in that order. The failure is the
// reader's message, e.g. "missing field `enabled`" (keys tested in that order), "invalid
// length 2, expected struct VoiceConfig with 3 elements", "invalid length 4, expected fewer
// elements in array", "invalid type: floating point `185.5`, expected u32" or "invalid value:
// integer `-1`, expected u32". Pure.
std::expected<voice::VoiceConfig, std::string> read_voice_config(const base::Json& value);

}  // namespace tavrix::core
