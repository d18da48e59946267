#include "tavrix/brain/brain_error.hpp"

namespace tavrix::brain {

BrainError BrainError::crypto(ModelCryptoError error) {
  BrainError result(BrainErrorKind::Crypto, {});
  result.crypto_ = std::move(error);
  return result;
}

std::string BrainError::message() const {
  switch (kind_) {
    case BrainErrorKind::Io:
      return "I/O error: " + detail_;
    case BrainErrorKind::Http:
      return "HTTP/Download error: " + detail_;
    case BrainErrorKind::Json:
      return "JSON parse error: " + detail_;
    case BrainErrorKind::Crypto:
      return "Model crypto error: " + (crypto_ ? crypto_->message() : detail_);
    case BrainErrorKind::ModelNotFound:
      return "Model not found: " + detail_;
    case BrainErrorKind::ModelNotInstalled:
      return "Model not installed on disk: " + detail_;
    case BrainErrorKind::RuntimeMissing:
      return "Inference runtime missing: " + detail_;
    case BrainErrorKind::OfflineBlocked:
      return "Offline mode blocks remote model download/update checks";
    case BrainErrorKind::DownloadPaused:
      return "Download paused";
    case BrainErrorKind::DownloadCancelled:
      return "Download cancelled";
    case BrainErrorKind::DownloadInProgress:
      return "Download already in progress for " + detail_;
    case BrainErrorKind::InferenceFailed:
      return "Inference failed: " + detail_;
  }
  return detail_;
}

}  // namespace tavrix::brain
