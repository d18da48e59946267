#include "tavrix/hands/hands_error.hpp"

namespace tavrix::hands {

std::string HandsError::message() const {
  switch (kind_) {
    case HandsErrorKind::Io:
      return "I/O error: " + detail_;
    case HandsErrorKind::OsAutomation:
      return "OS automation failed: " + detail_;
    case HandsErrorKind::UnsupportedPlatform:
      return "Unsupported on current platform: " + detail_;
    case HandsErrorKind::InvalidPath:
      return "Invalid path or argument: " + detail_;
  }
  return detail_;
}

}  // namespace tavrix::hands
