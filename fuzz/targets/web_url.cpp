// parse_web_url on any text: the addresses of search results and of the pages fetched come from
// the pages read. Properties: an http or https address comes out with a host in ASCII (the form a
// request names) in an href that parses again to itself, with the same scheme and query; an
// address of another scheme has no href; a host that UTS #46 refuses is reported as a bad
// international host name; a host whose last label is a number is an IPv4 address in dotted
// decimal, and an IPv6 host carries no zone identifier.

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "web_url.hpp"

namespace {

// A part of an address as libcurl reads it (the host, the zone of an IPv6 host).
std::string part_of(const std::string& href, CURLUPart part) {
  CURLU* url = curl_url();
  std::string text;
  char* got = nullptr;
  if (curl_url_set(url, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, part, &got, 0) == CURLUE_OK && got != nullptr) {
    text = got;
  }
  curl_free(got);
  curl_url_cleanup(url);
  return text;
}

// Whether the last label of `host` (a final dot aside) is digits, or "0x" and hex digits.
bool ends_in_number(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  const std::string_view last = host.substr(host.rfind('.') + 1);
  const auto digits = [](std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
  };
  return digits(last, "0123456789") ||
         ((last.starts_with("0x") || last.starts_with("0X")) &&
          (last.size() == 2 || digits(last.substr(2), "0123456789abcdefABCDEF")));
}

// Whether `host` is four decimal numbers of 0 to 255 without leading zeros, dot-separated.
bool is_dotted_decimal(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos ||
        (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    start = dot + 1;
  }
  return parts == 4;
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
  const std::string host = part_of(url->href, CURLUPART_HOST);
  FUZZ_CHECK(!host.empty(), url->href);
  FUZZ_CHECK(is_ascii(host), url->href);
  if (host.front() == '[') {
    FUZZ_CHECK(part_of(url->href, CURLUPART_ZONEID).empty(), url->href);
  } else if (ends_in_number(host)) {
    FUZZ_CHECK(is_dotted_decimal(host), url->href);
  }

  const auto again = web::parse_web_url(url->href);
  FUZZ_CHECK(again.has_value(), url->href);
  FUZZ_CHECK(again->href == url->href, url->href + " became " + again->href);
  FUZZ_CHECK(again->scheme == url->scheme && again->query == url->query, url->href);
  return 0;
}
