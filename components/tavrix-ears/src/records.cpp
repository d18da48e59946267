#include "tavrix/ears/records.hpp"

namespace tavrix::ears {

base::OrderedJson serialize_ears_status(const EarsStatus& status) {
  base::OrderedJson out = base::OrderedJson::object();
  out["whisper_binary_found"] = status.whisper_binary_found;
  out["whisper_binary_path"] = status.whisper_binary_path;
  out["model_found"] = status.model_found;
  out["model_path"] = status.model_path;
  out["continuous_listening_supported"] = status.continuous_listening_supported;
  out["wake_phrase"] = status.wake_phrase;
  out["sleep_phrase"] = status.sleep_phrase;
  return out;
}

base::OrderedJson serialize_transcription_result(const TranscriptionResult& result) {
  base::OrderedJson out = base::OrderedJson::object();
  out["text"] = result.text;
  out["cleaned_command"] = result.cleaned_command;
  out["wake_word_detected"] = result.wake_word_detected;
  out["sleep_directive_detected"] = result.sleep_directive_detected;
  out["rms_energy"] = base::json_float(result.rms_energy);
  out["latency_ms"] = result.latency_ms;
  out["engine"] = result.engine;
  return out;
}

}  // namespace tavrix::ears
