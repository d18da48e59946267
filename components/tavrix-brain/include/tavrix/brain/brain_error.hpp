#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tavrix/brain/model_crypto_error.hpp"

namespace tavrix::brain {

// The variants of BrainError, in their fixed order.
enum class BrainErrorKind {
  Io,
  Http,
  Json,
  Crypto,
  ModelNotFound,
  ModelNotInstalled,
  RuntimeMissing,
  OfflineBlocked,
  DownloadPaused,
  DownloadCancelled,
  DownloadInProgress,
  InferenceFailed,
};

// The error of the model library and the local inference engine. message() is the text that
// commands return (the core shows it behind "Brain error: ").
class BrainError {
 public:
  static BrainError io(std::string detail) { return {BrainErrorKind::Io, std::move(detail)}; }
  static BrainError http(std::string detail) { return {BrainErrorKind::Http, std::move(detail)}; }
  static BrainError json(std::string detail) { return {BrainErrorKind::Json, std::move(detail)}; }
  static BrainError crypto(ModelCryptoError error);
  static BrainError model_not_found(std::string id) {
    return {BrainErrorKind::ModelNotFound, std::move(id)};
  }
  static BrainError model_not_installed(std::string id) {
    return {BrainErrorKind::ModelNotInstalled, std::move(id)};
  }
  static BrainError runtime_missing(std::string detail) {
    return {BrainErrorKind::RuntimeMissing, std::move(detail)};
  }
  static BrainError offline_blocked() { return {BrainErrorKind::OfflineBlocked, {}}; }
  static BrainError download_paused() { return {BrainErrorKind::DownloadPaused, {}}; }
  static BrainError download_cancelled() { return {BrainErrorKind::DownloadCancelled, {}}; }
  static BrainError download_in_progress(std::string id) {
    return {BrainErrorKind::DownloadInProgress, std::move(id)};
  }
  static BrainError inference_failed(std::string detail) {
    return {BrainErrorKind::InferenceFailed, std::move(detail)};
  }

  [[nodiscard]] BrainErrorKind kind() const { return kind_; }
  // The text payload (an id or an error text); empty for the variants without one and for Crypto.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The wrapped error of a Crypto variant.
  [[nodiscard]] const std::optional<ModelCryptoError>& crypto_error() const { return crypto_; }
  [[nodiscard]] std::string message() const;

 private:
  BrainError(BrainErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  BrainErrorKind kind_;
  std::string detail_;
  std::optional<ModelCryptoError> crypto_;
};

template <typename T>
using BrainResult = std::expected<T, BrainError>;

}  // namespace tavrix::brain
