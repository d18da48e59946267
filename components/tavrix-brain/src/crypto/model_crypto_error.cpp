/*
 * Builds the error values of the model crypto code and turns them into text. Each factory pairs a
 * kind with the bare strings that kind needs, and message() adds the wording when the text is
 * asked for.
 */
#include "tavrix/brain/model_crypto_error.hpp"

namespace tavrix::brain {

ModelCryptoError ModelCryptoError::io(std::string detail) {
  return {ModelCryptoErrorKind::Io, std::move(detail)};
}

ModelCryptoError ModelCryptoError::json(std::string detail) {
  return {ModelCryptoErrorKind::Json, std::move(detail)};
}

// Carries no detail, so a wrong key and a damaged record give the same text.
ModelCryptoError ModelCryptoError::aead() {
  return {ModelCryptoErrorKind::Aead, {}};
}

ModelCryptoError ModelCryptoError::invalid_header(std::string detail) {
  return {ModelCryptoErrorKind::InvalidHeader, std::move(detail)};
}

ModelCryptoError ModelCryptoError::integrity_mismatch(std::string expected, std::string actual) {
  return {ModelCryptoErrorKind::IntegrityMismatch, std::move(expected), std::move(actual)};
}

ModelCryptoError ModelCryptoError::keystore(std::string detail) {
  return {ModelCryptoErrorKind::Keystore, std::move(detail)};
}

std::string ModelCryptoError::message() const {
  switch (kind_) {
    case ModelCryptoErrorKind::Io:
      return "I/O error: " + detail_;
    case ModelCryptoErrorKind::Json:
      return "JSON serialization error: " + detail_;
    case ModelCryptoErrorKind::Aead:
      return "AEAD authentication/decryption failed (corrupted or tampered package or wrong key)";
    case ModelCryptoErrorKind::InvalidHeader:
      return "Invalid encrypted container header: " + detail_;
    case ModelCryptoErrorKind::IntegrityMismatch:
      // detail_ holds the expected value and actual_ whatever was found, which need not be a
      // digest: the text can end in "got a plaintext of 10 bytes".
      return "Integrity mismatch: expected SHA-256 " + detail_ + ", got " + actual_;
    case ModelCryptoErrorKind::Keystore:
      return "Keystore error: " + detail_;
  }
  return detail_;
}

}  // namespace tavrix::brain
