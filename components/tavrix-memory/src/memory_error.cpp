/*
 * Turns errors of the base library into the store's own error kinds and renders each kind as a
 * message.
 */
#include "tavrix/memory/memory_error.hpp"

#include <fmt/format.h>

namespace tavrix::memory {

namespace {

MemoryErrorKind kind_of(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::Sqlite:
      return MemoryErrorKind::Sqlite;
    case base::ErrorKind::Crypto:
      return MemoryErrorKind::Crypto;
    case base::ErrorKind::InvalidInput:
      return MemoryErrorKind::Serialization;
    default:
      // Kinds without a counterpart, such as NotFound, are reported as I/O errors.
      return MemoryErrorKind::Io;
  }
}

}  // namespace

MemoryError::MemoryError(const base::Error& error) : kind_(kind_of(error.kind())) {
  // Crypto errors drop their detail, since their message is one fixed sentence that gives no
  // cause.
  if (kind_ != MemoryErrorKind::Crypto) detail_ = error.message();
}

std::string MemoryError::message() const {
  switch (kind_) {
    case MemoryErrorKind::Sqlite:
      return fmt::format("SQLite error: {}", detail_);
    case MemoryErrorKind::Io:
      return fmt::format("I/O error: {}", detail_);
    case MemoryErrorKind::Crypto:
      return "Encryption/Decryption failure";
    case MemoryErrorKind::Serialization:
      return fmt::format("Serialization error: {}", detail_);
    case MemoryErrorKind::SensitiveBlocked:
      return "Blocked storing sensitive secret/payment/password content in memory";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // kind is left out.
  return {};
}

}  // namespace tavrix::memory
