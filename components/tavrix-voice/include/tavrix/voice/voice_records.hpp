#pragma once

#include <cstdint>
#include <string>

#include "tavrix/base/json.hpp"

namespace tavrix::voice {

// The voice settings (the snapshot's "voice" object).
struct VoiceConfig {
  bool enabled = true;
  std::string selected_voice = "Samantha";
  std::uint32_t rate_wpm = 185;  // words per minute, passed to the speech program unchanged

  bool operator==(const VoiceConfig&) const = default;
};

// One entry of the voice list.
struct VoiceOption {
  std::string id{};  // what the speech program's -v takes
  std::string name{};
  std::string locale{};
  std::string backend{};
  std::string license{};
  bool commercial_safe = false;

  bool operator==(const VoiceOption&) const = default;
};

// The outcome of one speak.
struct SpeechResult {
  bool spoken = false;  // a speech program was started
  std::string text{};   // the prepared text, spoken or not
  std::string voice{};  // the voice asked for, else the configured one
  std::string backend{};
  std::uint64_t latency_ms = 0;  // from the call to the start of the program; 0 when not spoken

  bool operator==(const SpeechResult&) const = default;
};

// JSON objects with the fields above as keys, in declaration order.
base::OrderedJson serialize_voice_config(const VoiceConfig& config);
base::OrderedJson serialize_voice_option(const VoiceOption& option);
base::OrderedJson serialize_speech_result(const SpeechResult& result);

}  // namespace tavrix::voice
