#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/http.hpp"
#include "tavrix/web/web_error.hpp"
#include "tavrix/web/web_records.hpp"

namespace tavrix::web {

// The browser user agent every web request carries.
inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/128.0.0.0 Safari/537.36 VedirAvadev/0.1";
// Redirects followed per request; one more fails it.
inline constexpr int kMaxWebRedirects = 10;
// Response bodies are read up to this size; the rest is not transferred.
inline constexpr std::size_t kMaxWebBodyBytes = std::size_t{4} * 1024 * 1024;

// Settings of the engine, fixed at construction.
struct WebResearchOptions {
  // Scheme, host and port of the HTML search endpoint; searches go to its path "/html/".
  std::string search_endpoint = "https://html.duckduckgo.com";
  // Limit on each whole request, redirects and body included.
  std::chrono::milliseconds total_timeout{20'000};
};

// Whether the current operating mode lets web requests out.
enum class NetworkAccess {
  Denied,
  Allowed,
};

// Web research: the search request and the page fetch over one shared HTTP client. Immutable
// after construction; every method may be called from any thread, several at once. Requests block
// the calling thread (run them on a worker) and end early when `stop` is requested, failing with
// the Http kind. Only http and https addresses are fetched, redirects included; statuses 400 to
// 599 fail with the Http kind; bodies are read up to kMaxWebBodyBytes and decoded by their
// declared charset.
class WebResearchEngine {
 public:
  // Builds the engine and its client. Cannot fail.
  explicit WebResearchEngine(WebResearchOptions options = {});

  [[nodiscard]] const WebResearchOptions& options() const { return options_; }

  // POSTs "q=<form-encoded query>" to <search_endpoint>/html/ and reads up to `limit` results
  // from the answer (parse_duckduckgo_html). Fails with OfflineBlocked (nothing sent) when access
  // is denied, InvalidUrl when the endpoint does not parse, Http otherwise.
  [[nodiscard]] WebResult<std::vector<SearchResultItem>> search_duckduckgo(
      std::string_view query, std::size_t limit, NetworkAccess access,
      const std::stop_token& stop = {}) const;

  // GETs the page at `url`, an absolute http or https address, and extracts its content
  // (extract_page_content) under that address as given. Fails with OfflineBlocked (nothing sent),
  // InvalidUrl when the address does not parse, Http for another scheme or a failed request.
  [[nodiscard]] WebResult<WebPageExtract> fetch_page(std::string_view url, NetworkAccess access,
                                                     const std::stop_token& stop = {}) const;

 private:
  WebResearchOptions options_;
  base::HttpClient client_;
};

}  // namespace tavrix::web
