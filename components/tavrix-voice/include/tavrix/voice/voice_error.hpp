#pragma once

#include <expected>
#include <string>

namespace tavrix::voice {

// The variants of VoiceError (there is one).
enum class VoiceErrorKind { Io };

// The voice engine's error: the speech program could not be started. message() is
// "I/O error: {detail}", the text speak_text rejects with.
class VoiceError {
 public:
  static VoiceError io(std::string detail) {
    return VoiceError(VoiceErrorKind::Io, std::move(detail));
  }

  [[nodiscard]] VoiceErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const { return "I/O error: " + detail_; }

 private:
  VoiceError(VoiceErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  VoiceErrorKind kind_;
  std::string detail_;
};

template <typename T>
using VoiceResult = std::expected<T, VoiceError>;

}  // namespace tavrix::voice
