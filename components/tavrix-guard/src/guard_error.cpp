/*
 * Builds guard errors by kind and turns them into text. The factories settle what goes with each
 * kind: a detail string for database, I/O and serialization errors, a scope for a denial, nothing
 * for encryption. The message is put together on request from the kind's prefix and that extra
 * data.
 */
#include "tavrix/guard/guard_error.hpp"

#include <utility>

namespace tavrix::guard {

GuardError GuardError::database(std::string detail) {
  return {GuardErrorKind::Database, std::move(detail)};
}
GuardError GuardError::io(std::string detail) {
  return {GuardErrorKind::Io, std::move(detail)};
}
GuardError GuardError::encryption() {
  return {GuardErrorKind::Encryption, {}};
}
GuardError GuardError::serialization(std::string detail) {
  return {GuardErrorKind::Serialization, std::move(detail)};
}
GuardError GuardError::permission_denied(PermissionScope scope) {
  return {GuardErrorKind::PermissionDenied, {}, scope};
}
GuardError GuardError::from_database(const base::Error& error) {
  return database(error.message());
}
GuardError GuardError::from_io(const base::Error& error) {
  return io(error.message());
}

std::string GuardError::message() const {
  switch (kind_) {
    case GuardErrorKind::Database:
      return "Database error: " + detail_;
    case GuardErrorKind::Io:
      return "I/O error: " + detail_;
    case GuardErrorKind::Encryption:
      return "Encryption error";
    case GuardErrorKind::Serialization:
      return "Serialization error: " + detail_;
    case GuardErrorKind::PermissionDenied:
      // The scope is optional in the class, so a missing one gives an empty name; FileRead gives
      // "Permission denied for scope FileRead".
      return "Permission denied for scope " +
             std::string(scope_ ? variant_name(*scope_) : std::string_view());
  }
  return detail_;
}

}  // namespace tavrix::guard
