#include "web_url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

#include "tavrix/base/unicode.hpp"

namespace tavrix::web {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(text); }
};

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The browser's steps before parsing: C0 controls and spaces at the ends go, and so do tabs and
// newlines anywhere.
std::string strip_controls(std::string_view input) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Percent-encodes what a browser encodes after the authority (controls, space, non-ASCII bytes
// and the few quoting characters), so that libcurl accepts what a browser accepts.
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string get_part(CURLU* url, CURLUPart part) {
  CurlText text;
  if (curl_url_get(url, part, &text.text, 0) != CURLUE_OK || text.text == nullptr) return {};
  return text.text;
}

struct IdnFree {
  void operator()(char* text) const { idn2_free(text); }
};

// A host holding characters beyond ASCII is an internationalised domain name: the browser's
// host parse turns it into its ASCII form (UTS #46 processing, nontransitional, labels in
// Punycode), which is the name libcurl resolves and sends. ASCII hosts are left as they are.
std::expected<void, std::string> make_host_ascii(CURLU* url) {
  const std::string host = get_part(url, CURLUPART_HOST);
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return {};
  }
  char* converted = nullptr;
  const int code = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&converted),
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, IdnFree> ascii(converted);
  if (code != IDN2_OK) {
    return std::unexpected(std::string("bad international host name: ") + idn2_strerror(code));
  }
  if (const CURLUcode set = curl_url_set(url, CURLUPART_HOST, ascii.get(), 0); set != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(set));
  }
  return {};
}

}  // namespace

std::expected<WebUrl, std::string> parse_web_url(std::string_view input) {
  const std::string text = strip_controls(input);
  std::size_t colon = 0;
  if (!text.empty() && is_ascii_alpha(text[0])) {
    colon = 1;
    while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  }
  if (colon == 0 || colon >= text.size() || text[colon] != ':') {
    return std::unexpected("relative URL without a base");
  }
  WebUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(text[i]);
  if (!url.is_http()) return url;

  // After "http:" or "https:", any mix of slashes and backslashes introduces the authority.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t query_start = rest.find_first_of("?#");
  std::string before_query(rest.substr(0, query_start));
  for (char& c : before_query) {
    if (c == '\\') c = '/';
  }
  const std::size_t authority_end = before_query.find('/');
  std::string candidate = url.scheme + "://";
  candidate += std::string_view(before_query).substr(0, authority_end);
  if (authority_end != std::string::npos) {
    append_encoded(candidate, std::string_view(before_query).substr(authority_end));
  }
  if (query_start != std::string_view::npos) append_encoded(candidate, rest.substr(query_start));

  const UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, candidate.c_str(), 0);
      code != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(code));
  }
  if (auto ascii = make_host_ascii(handle.get()); !ascii) return std::unexpected(ascii.error());
  url.href = get_part(handle.get(), CURLUPART_URL);
  CurlText query;
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK &&
      query.text != nullptr) {
    url.query = std::string(query.text);
  }
  return url;
}

std::expected<std::string, std::string> join_web_url(const WebUrl& base,
                                                     std::string_view reference) {
  const UrlHandle handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.href.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(handle.get(), CURLUPART_URL, std::string(reference).c_str(), 0);
  }
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));
  return get_part(handle.get(), CURLUPART_URL);
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return base::is_valid_utf8(out) ? out : base::sanitize_utf8(out);
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace tavrix::web
