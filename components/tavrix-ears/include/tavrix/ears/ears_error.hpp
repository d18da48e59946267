#pragma once

#include <expected>
#include <string>

namespace tavrix::ears {

// The variants of EarsError, in their fixed order.
enum class EarsErrorKind {
  Io,
  WavFormat,
  WhisperRuntimeNotInstalled,
  WhisperModelNotInstalled,
  SpeechRecognitionFailed,
  MicrophoneCaptureUnavailable,
};

// The error of the speech recogniser and of the audio input. message() is the display text; the
// core shows it behind "Ears error: ".
class EarsError {
 public:
  // "I/O error: {detail}": an operating-system error (its text).
  static EarsError io(std::string detail) { return {EarsErrorKind::Io, std::move(detail)}; }
  // "WAV format error: {detail}": the WAV reader's error.
  static EarsError wav_format(std::string detail) {
    return {EarsErrorKind::WavFormat, std::move(detail)};
  }
  // "Whisper runtime not installed at {path}".
  static EarsError whisper_runtime_not_installed(std::string path) {
    return {EarsErrorKind::WhisperRuntimeNotInstalled, std::move(path)};
  }
  // "Whisper model not installed at {path}".
  static EarsError whisper_model_not_installed(std::string path) {
    return {EarsErrorKind::WhisperModelNotInstalled, std::move(path)};
  }
  // "Speech recognition failed: {detail}".
  static EarsError speech_recognition_failed(std::string detail) {
    return {EarsErrorKind::SpeechRecognitionFailed, std::move(detail)};
  }
  // "Microphone capture unavailable: {detail}".
  static EarsError microphone_capture_unavailable(std::string detail) {
    return {EarsErrorKind::MicrophoneCaptureUnavailable, std::move(detail)};
  }

  [[nodiscard]] EarsErrorKind kind() const { return kind_; }
  // The payload that replaces "{}" in the display text.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const;

 private:
  EarsError(EarsErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  EarsErrorKind kind_;
  std::string detail_;
};

template <typename T>
using EarsResult = std::expected<T, EarsError>;

}  // namespace tavrix::ears
