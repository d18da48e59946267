#pragma once

#include <string>

#include "tavrix/base/result.hpp"

namespace tavrix::memory {

// The kinds of failure of the memory store, in display order.
enum class MemoryErrorKind {
  Sqlite,            // the database layer failed; detail holds its message
  Io,                // the key file could not be read or written; detail holds the reason
  Crypto,            // encryption or decryption failed (no detail)
  Serialization,     // JSON encoding inside the store failed; detail holds the reason
  SensitiveBlocked,  // a text that looks like a secret was refused (no detail)
};

// The error of every memory store operation. Cheap to copy; safe to show to the user (the detail
// never holds stored content or key material).
class MemoryError {
 public:
  MemoryError(MemoryErrorKind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  // Maps a base library error: Sqlite stays Sqlite, Crypto stays Crypto, InvalidInput becomes
  // Serialization, every other kind (file-system failures) becomes Io. Implicit so that
  // TAVRIX_TRY and base::Database::transaction can pass base errors on.
  MemoryError(const base::Error& error);  // NOLINT(google-explicit-constructor)

  static MemoryError sqlite(std::string detail) {
    return {MemoryErrorKind::Sqlite, std::move(detail)};
  }
  static MemoryError io(std::string detail) { return {MemoryErrorKind::Io, std::move(detail)}; }
  static MemoryError crypto() { return {MemoryErrorKind::Crypto}; }
  static MemoryError serialization(std::string detail) {
    return {MemoryErrorKind::Serialization, std::move(detail)};
  }
  static MemoryError sensitive_blocked() { return {MemoryErrorKind::SensitiveBlocked}; }

  [[nodiscard]] MemoryErrorKind kind() const { return kind_; }
  // The lower layer's message for Sqlite, Io and Serialization; empty otherwise.
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // The display text: "SQLite error: {}", "I/O error: {}", "Encryption/Decryption failure",
  // "Serialization error: {}" or
  // "Blocked storing sensitive secret/payment/password content in memory".
  [[nodiscard]] std::string message() const;

 private:
  MemoryErrorKind kind_;
  std::string detail_;
};

template <typename T>
using MemoryResult = std::expected<T, MemoryError>;

}  // namespace tavrix::memory
