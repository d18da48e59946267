#include "tavrix/ears/ears_error.hpp"

namespace tavrix::ears {

std::string EarsError::message() const {
  switch (kind_) {
    case EarsErrorKind::Io:
      return "I/O error: " + detail_;
    case EarsErrorKind::WavFormat:
      return "WAV format error: " + detail_;
    case EarsErrorKind::WhisperRuntimeNotInstalled:
      return "Whisper runtime not installed at " + detail_;
    case EarsErrorKind::WhisperModelNotInstalled:
      return "Whisper model not installed at " + detail_;
    case EarsErrorKind::SpeechRecognitionFailed:
      return "Speech recognition failed: " + detail_;
    case EarsErrorKind::MicrophoneCaptureUnavailable:
      return "Microphone capture unavailable: " + detail_;
  }
  return detail_;
}

}  // namespace tavrix::ears
