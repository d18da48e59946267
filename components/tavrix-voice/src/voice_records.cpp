#include "tavrix/voice/voice_records.hpp"

namespace tavrix::voice {

base::OrderedJson serialize_voice_config(const VoiceConfig& config) {
  base::OrderedJson out = base::OrderedJson::object();
  out["enabled"] = config.enabled;
  out["selected_voice"] = config.selected_voice;
  out["rate_wpm"] = config.rate_wpm;
  return out;
}

base::OrderedJson serialize_voice_option(const VoiceOption& option) {
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = option.id;
  out["name"] = option.name;
  out["locale"] = option.locale;
  out["backend"] = option.backend;
  out["license"] = option.license;
  out["commercial_safe"] = option.commercial_safe;
  return out;
}

base::OrderedJson serialize_speech_result(const SpeechResult& result) {
  base::OrderedJson out = base::OrderedJson::object();
  out["spoken"] = result.spoken;
  out["text"] = result.text;
  out["voice"] = result.voice;
  out["backend"] = result.backend;
  out["latency_ms"] = result.latency_ms;
  return out;
}

}  // namespace tavrix::voice
