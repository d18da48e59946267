#pragma once

#include <cstdint>
#include <string>

#include "tavrix/base/json.hpp"

namespace tavrix::ears {

// The recogniser's report for the status snapshot (its "ears" object).
struct EarsStatus {
  bool whisper_binary_found = false;
  std::string whisper_binary_path{};
  bool model_found = false;
  std::string model_path{};
  bool continuous_listening_supported = false;  // the helper program is configured and exists
  std::string wake_phrase{};
  std::string sleep_phrase{};

  bool operator==(const EarsStatus&) const = default;
};

// The outcome of one transcription.
struct TranscriptionResult {
  std::string text{};             // the cleaned transcript; empty when the silence gate fired
  std::string cleaned_command{};  // the command after the wake phrase (see analyze_wake_and_sleep)
  bool wake_word_detected = false;
  bool sleep_directive_detected = false;
  float rms_energy = 0.0F;  // 0 when the recording cannot be measured
  std::uint64_t latency_ms = 0;
  std::string engine{};  // "whisper.cpp (VAD silence gate)" or "whisper.cpp (100% offline MIT)"

  bool operator==(const TranscriptionResult&) const = default;
};

// The verdict on one input text: whether it holds a wake or sleep phrase, and the command left.
struct WakeSleepAnalysis {
  bool wake_word_detected = false;
  bool sleep_directive_detected = false;
  std::string cleaned_command{};

  bool operator==(const WakeSleepAnalysis&) const = default;
};

// JSON objects with the fields above as keys, in declaration order; rms_energy in its own
// shortest float form.
base::OrderedJson serialize_ears_status(const EarsStatus& status);
base::OrderedJson serialize_transcription_result(const TranscriptionResult& result);

}  // namespace tavrix::ears
