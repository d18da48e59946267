#include "tavrix/web/web_error.hpp"

namespace tavrix::web {

std::string WebError::message() const {
  switch (kind_) {
    case WebErrorKind::OfflineBlocked:
      return "Network blocked: DOVRA TAVRIX is currently in OFFLINE mode";
    case WebErrorKind::Http:
      return "HTTP error: " + detail_;
    case WebErrorKind::InvalidUrl:
      return "Invalid URL: " + detail_;
  }
  return "HTTP error: " + detail_;
}

}  // namespace tavrix::web
