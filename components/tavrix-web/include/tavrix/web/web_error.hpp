#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrix::web {

enum class WebErrorKind {
  OfflineBlocked,  // no network permission: nothing was sent
  Http,            // transport failure, refused scheme or redirect, status 400 to 599
  InvalidUrl,      // an address that does not parse as an absolute URL
};

// The error of the search and page requests. message() is the text the assistant shows.
class WebError {
 public:
  static WebError offline_blocked() { return {WebErrorKind::OfflineBlocked, {}}; }
  static WebError http(std::string detail) { return {WebErrorKind::Http, std::move(detail)}; }
  static WebError invalid_url(std::string detail) {
    return {WebErrorKind::InvalidUrl, std::move(detail)};
  }

  [[nodiscard]] WebErrorKind kind() const { return kind_; }
  // The HTTP client's or the URL parser's error text; empty for OfflineBlocked.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "Network blocked: DOVRA TAVRIX is currently in OFFLINE mode", "HTTP error: {}" or
  // "Invalid URL: {}".
  [[nodiscard]] std::string message() const;

 private:
  WebError(WebErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  WebErrorKind kind_;
  std::string detail_;
};

template <typename T>
using WebResult = std::expected<T, WebError>;

}  // namespace tavrix::web
