#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tavrix/base/result.hpp"

namespace tavrix::brain {

// What went wrong in the vault's crypto module (packages, wipe, key store).
enum class ModelCryptoErrorKind {
  Io,                 // an operating-system I/O call failed
  Json,               // the package header is not a valid header document
  Aead,               // a tag did not verify: corrupted or tampered data, or the wrong key
  InvalidHeader,      // the container's fixed fields are wrong
  IntegrityMismatch,  // the decrypted size or digest differs from the declared one
  Keystore,           // a key file is missing or malformed
};

// The error of the vault's crypto module. Its display text is message(); no key material ever
// appears in it.
class ModelCryptoError {
 public:
  // "I/O error: {detail}".
  static ModelCryptoError io(std::string detail);
  static ModelCryptoError io(const base::Error& error) { return io(error.message()); }
  // "JSON serialization error: {detail}".
  static ModelCryptoError json(std::string detail);
  // "AEAD authentication/decryption failed (corrupted or tampered package or wrong key)".
  static ModelCryptoError aead();
  // "Invalid encrypted container header: {detail}".
  static ModelCryptoError invalid_header(std::string detail);
  // "Integrity mismatch: expected SHA-256 {expected}, got {actual}".
  static ModelCryptoError integrity_mismatch(std::string expected, std::string actual);
  // "Keystore error: {detail}".
  static ModelCryptoError keystore(std::string detail);

  [[nodiscard]] ModelCryptoErrorKind kind() const { return kind_; }
  // The payload text (empty for Aead; the expected digest for IntegrityMismatch).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The computed digest of an IntegrityMismatch (empty otherwise).
  [[nodiscard]] const std::string& actual() const { return actual_; }
  [[nodiscard]] std::string message() const;

 private:
  ModelCryptoError(ModelCryptoErrorKind kind, std::string detail, std::string actual = {})
      : kind_(kind), detail_(std::move(detail)), actual_(std::move(actual)) {}

  ModelCryptoErrorKind kind_;
  std::string detail_;
  std::string actual_;
};

template <typename T>
using CryptoResult = std::expected<T, ModelCryptoError>;

}  // namespace tavrix::brain
