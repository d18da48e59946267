#include "tavrix/web/web_research_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "html_document.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/web/body_text.hpp"
#include "tavrix/web/page_extract.hpp"
#include "tavrix/web/search_page.hpp"
#include "web_url.hpp"

namespace tavrix::web {
namespace {

base::HttpClientOptions client_options(const WebResearchOptions& options) {
  base::HttpClientOptions client;
  client.user_agent = std::string(kWebUserAgent);
  client.connect_timeout = options.total_timeout;
  client.read_timeout = std::chrono::milliseconds{0};
  client.total_timeout = options.total_timeout;
  client.max_redirects = kMaxWebRedirects;
  return client;
}

// An http or https address fit for a request, or the error for any other.
WebResult<WebUrl> request_address(std::string_view address) {
  auto url = parse_web_url(address);
  if (!url) return std::unexpected(WebError::invalid_url(std::move(url).error()));
  if (!url->is_http()) {
    return std::unexpected(WebError::http(
        fmt::format("URL scheme \"{}\" is not allowed (only http and https)", url->scheme)));
  }
  return std::move(*url);
}

// Sends `request` and returns its body decoded to UTF-8: at most kMaxWebBodyBytes of it (the
// rest is not transferred), statuses 400 to 599 refused as soon as the head arrives.
WebResult<std::string> fetch_text(const base::HttpClient& client, const base::HttpRequest& request,
                                  const std::stop_token& stop) {
  std::string body;
  bool capped = false;
  long status = 0;
  std::string content_type;
  const base::HttpHeadSink on_head = [&](long code, const base::HttpHeaders& headers) {
    status = code;
    for (const auto& [name, value] : headers) {
      if (name == "content-type") {
        content_type = value;
        break;
      }
    }
    return code < 400 || code > 599;
  };
  const base::HttpChunkSink on_chunk = [&](std::string_view chunk) {
    const std::size_t room = kMaxWebBodyBytes - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() >= room) {
      capped = true;
      return false;
    }
    return true;
  };
  const auto response = client.stream(request, on_chunk, on_head, stop);
  if (status >= 400 && status <= 599) {
    return std::unexpected(WebError::http(fmt::format("status {} for {}", status, request.url)));
  }
  if (!response && !(capped && response.error().kind() == base::ErrorKind::Cancelled &&
                     !stop.stop_requested())) {
    return std::unexpected(WebError::http(response.error().message()));
  }
  return decode_body_text(body, content_type);
}

}  // namespace

WebResearchEngine::WebResearchEngine(WebResearchOptions options)
    : options_(std::move(options)), client_(client_options(options_)) {
  init_html_parser();  // before any worker thread parses a page
}

WebResult<std::vector<SearchResultItem>> WebResearchEngine::search_duckduckgo(
    std::string_view query, std::size_t limit, NetworkAccess access,
    const std::stop_token& stop) const {
  if (access != NetworkAccess::Allowed) return std::unexpected(WebError::offline_blocked());
  const WebUrl endpoint = TAVRIX_TRY(request_address(options_.search_endpoint));
  auto address = join_web_url(endpoint, "/html/");
  if (!address) return std::unexpected(WebError::invalid_url(std::move(address).error()));
  const base::HttpRequest request{
      .method = base::HttpMethod::Post,
      .url = std::move(*address),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = "q=" + base::form_urlencode(query),
  };
  const std::string html = TAVRIX_TRY(fetch_text(client_, request, stop));
  return parse_duckduckgo_html(html, limit);
}

WebResult<WebPageExtract> WebResearchEngine::fetch_page(std::string_view url, NetworkAccess access,
                                                        const std::stop_token& stop) const {
  if (access != NetworkAccess::Allowed) return std::unexpected(WebError::offline_blocked());
  const WebUrl address = TAVRIX_TRY(request_address(url));
  const base::HttpRequest request{.method = base::HttpMethod::Get, .url = address.href};
  const std::string html = TAVRIX_TRY(fetch_text(client_, request, stop));
  return extract_page_content(url, html);
}

}  // namespace tavrix::web
