#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrix::hands {

// The kinds of device-action failure, in their fixed order.
enum class HandsErrorKind {
  Io,                   // a file or folder could not be written, or a tool could not be started
  OsAutomation,         // a tool or the desktop ran and reported failure
  UnsupportedPlatform,  // reserved; no action on this platform returns it
  InvalidPath,          // an argument was empty or unusable, or a path is not a folder
};

// The error of every device action. message() is the display text that the core wraps as
// "Hands error: {}"; detail() is the bare system or tool text inside it.
class HandsError {
 public:
  static HandsError io(std::string detail) { return {HandsErrorKind::Io, std::move(detail)}; }
  static HandsError os_automation(std::string detail) {
    return {HandsErrorKind::OsAutomation, std::move(detail)};
  }
  static HandsError unsupported_platform(std::string detail) {
    return {HandsErrorKind::UnsupportedPlatform, std::move(detail)};
  }
  static HandsError invalid_path(std::string detail) {
    return {HandsErrorKind::InvalidPath, std::move(detail)};
  }

  [[nodiscard]] HandsErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "I/O error: {}", "OS automation failed: {}", "Unsupported on current platform: {}" or
  // "Invalid path or argument: {}".
  [[nodiscard]] std::string message() const;

 private:
  HandsError(HandsErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  HandsErrorKind kind_;
  std::string detail_;
};

template <typename T>
using HandsResult = std::expected<T, HandsError>;

}  // namespace tavrix::hands
