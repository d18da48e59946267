// parse_web_url on any text: the addresses of search results and of the pages fetched come from
// the pages read. Properties: an http or https address comes out with a host in ASCII (the form a
// request names) in an href that parses again to itself, with the same scheme and query; an
// address of another scheme has no href; a host that UTS #46 refuses is reported as a bad
// international host name.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "web_url.hpp"

namespace {

// The host of an address as libcurl reads it.
std::string host_of(const std::string& href) {
  CURLU* url = curl_url();
  std::string host;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
    host = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return host;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = tavrix::web;
  const std::string_view input = tavrix::fuzz::as_text(data, size);
  const auto url = web::parse_web_url(input);
  if (!url) {
    FUZZ_CHECK(!url.error().empty());
    return 0;
  }
  if (!url->is_http()) {
    FUZZ_CHECK(url->href.empty(), url->scheme);
    return 0;
  }
  const std::string host = host_of(url->href);
  FUZZ_CHECK(!host.empty(), url->href);
  FUZZ_CHECK(is_ascii(host), url->href);

  const auto again = web::parse_web_url(url->href);
  FUZZ_CHECK(again.has_value(), url->href);
  FUZZ_CHECK(again->href == url->href, url->href + " became " + again->href);
  FUZZ_CHECK(again->scheme == url->scheme && again->query == url->query, url->href);
  return 0;
}
