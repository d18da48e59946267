#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "tavrix/base/result.hpp"
#include "tavrix/guard/permission_scope.hpp"

namespace tavrix::guard {

// The kinds of guard failure, in their fixed order.
enum class GuardErrorKind {
  Database,          // preparing, binding, running or reading a statement failed
  Io,                // the key file could not be read or written
  Encryption,        // reserved; no guard operation returns it
  Serialization,     // the audit details could not be written as JSON
  PermissionDenied,  // reserved; no guard operation returns it
};

// The guard's one error type. Its display text (message()) is what a failing guard command
// shows, wrapped by the core as "Guard error: {}".
class GuardError {
 public:
  // A store failure handed over by the base library (e.g. from Database::transaction).
  explicit GuardError(const base::Error& error)
      : GuardError(GuardErrorKind::Database, error.message()) {}

  static GuardError database(std::string detail);
  static GuardError io(std::string detail);
  static GuardError encryption();
  static GuardError serialization(std::string detail);
  static GuardError permission_denied(PermissionScope scope);
  // A base-library failure from the store: its message becomes the Database detail.
  static GuardError from_database(const base::Error& error);
  // A base-library failure from the key file: its message becomes the Io detail.
  static GuardError from_io(const base::Error& error);

  [[nodiscard]] GuardErrorKind kind() const { return kind_; }
  // The library's or system's message (empty for Encryption and PermissionDenied).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "Database error: {}", "I/O error: {}", "Encryption error", "Serialization error: {}" or
  // "Permission denied for scope {}" (the scope's variant name).
  [[nodiscard]] std::string message() const;

 private:
  GuardError(GuardErrorKind kind, std::string detail, std::optional<PermissionScope> scope = {})
      : kind_(kind), detail_(std::move(detail)), scope_(scope) {}

  GuardErrorKind kind_;
  std::string detail_;
  std::optional<PermissionScope> scope_;
};

template <typename T>
using GuardResult = std::expected<T, GuardError>;

}  // namespace tavrix::guard
