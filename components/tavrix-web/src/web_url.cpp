#include "web_url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// The errors of UTS #46 processing that a browser's host parse ignores: the URL Standard runs it
// with CheckHyphens and VerifyDnsLength off (labels may start or end with a hyphen, be empty or
// long).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Why UTS #46 processing refused a name: the first of its errors that counts.
const char* idna_error_text(std::uint32_t errors) {
  struct Text {
    std::uint32_t error;
    const char* text;
  };
  static constexpr Text kTexts[] = {
      {UIDNA_ERROR_DISALLOWED, "a character that is not allowed"},
      {UIDNA_ERROR_PUNYCODE, "a label that is not valid Punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "a label that is not valid Punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "a label that is not valid Punycode"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label that starts with a combining mark"},
      {UIDNA_ERROR_BIDI, "right-to-left text that breaks the bidi rule"},
      {UIDNA_ERROR_CONTEXTJ, "a joiner out of context"},
  };
  for (const Text& t : kTexts) {
    if ((errors & t.error) != 0) return t.text;
  }
  return "a name that does not convert";
}

// The URL Standard's forbidden domain code points, in the ASCII form of a name.
bool is_forbidden_in_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The UTS #46 processor of the browsers' host parse: nontransitional (ß and ς stay letters of
// their own), with the bidi and joiner checks. Opened once, used by any thread (ICU's processor
// is immutable); never closed.
const UIDNA* uts46() {
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return processor;
}

// The ASCII form of the host name `host` (UTF-8, possibly invalid), or why there is none.
std::expected<std::string, std::string> host_to_ascii(std::string_view host) {
  const std::string refused = "bad international host name: ";
  const UIDNA* processor = uts46();
  if (processor == nullptr) return std::unexpected(refused + "no UTS #46 processor");
  if (host.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return std::unexpected(refused + "a name that does not convert");
  }
  std::string ascii(host.size() * 2 + 64, '\0');
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        processor, host.data(), static_cast<std::int32_t>(host.size()), ascii.data(),
        static_cast<std::int32_t>(ascii.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > ascii.size()) {
      ascii.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) {
      return std::unexpected(refused + (status == U_INPUT_TOO_LONG_ERROR
                                            ? "a label too long to convert"
                                            : "a name that does not convert"));
    }
    if (const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors; errors != 0) {
      return std::unexpected(refused + idna_error_text(errors));
    }
    ascii.resize(static_cast<std::size_t>(length));
    break;
  }
  if (std::ranges::any_of(ascii, is_forbidden_in_domain)) {
    return std::unexpected(refused + "a character that is not allowed");
  }
  return ascii;
}

// A host holding characters beyond ASCII is an internationalised domain name: the browser's
// host parse turns it into its ASCII form (UTS #46 processing, labels in Punycode), which is the
// name libcurl resolves and sends. ASCII hosts are left as they are.
std::expected<void, std::string> make_host_ascii(CURLU* url) {
  const std::string host = get_part(url, CURLUPART_HOST);
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return {};
  }
  auto ascii = host_to_ascii(host);
  if (!ascii) return std::unexpected(std::move(ascii).error());
  if (const CURLUcode set = curl_url_set(url, CURLUPART_HOST, ascii->c_str(), 0);
      set != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(set));
  }
  return {};
}

// An IPv4 number of the URL Standard: decimal, octal after a leading "0", hexadecimal after
// "0x"; nullopt when `text` is none. Values past 2^32 are held at 2^32 (too large for any part).
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(kTooLarge, value * radix + static_cast<unsigned>(digit));
  }
  return value;
}

// The labels of a host, a trailing empty one (a final dot) left out unless it is the only one.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// The URL Standard's "ends in a number": the last label is all digits or a hexadecimal number.
bool ends_in_number(std::string_view host) {
  const std::string_view last = host_labels(host).back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

// The IPv4 address a host that ends in a number stands for, written in dotted decimal; nullopt
// when it is none (a part that is no number, more than four parts, a part too large).
std::optional<std::string> ipv4_host(std::string_view host) {
  const std::vector<std::string_view> labels = host_labels(host);
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view label : labels) {
    const auto number = ipv4_number(label);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The host checks of the URL Standard that libcurl leaves out: an IPv6 address carries no zone
// identifier, and a name that ends in a number is an IPv4 address or no host at all (libcurl
// keeps "256.0.0.1", "1.2.3.09" and "foo.1" as names, and "1.2.3.4." with its dot).
std::expected<void, std::string> check_host(CURLU* url) {
  CurlText zone;
  if (curl_url_get(url, CURLUPART_ZONEID, &zone.text, 0) == CURLUE_OK && zone.text != nullptr) {
    return std::unexpected("bad IPv6 host: a zone identifier is not allowed");
  }
  const std::string host = get_part(url, CURLUPART_HOST);
  if (host.empty() || host.front() == '[' || !ends_in_number(host)) return {};
  const auto address = ipv4_host(host);
  if (!address) {
    return std::unexpected("bad IPv4 host: a name that ends in a number is no IPv4 address");
  }
  if (*address != host) {
    if (const CURLUcode set = curl_url_set(url, CURLUPART_HOST, address->c_str(), 0);
        set != CURLUE_OK) {
      return std::unexpected(curl_url_strerror(set));
    }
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
  if (auto checked = check_host(handle.get()); !checked) return std::unexpected(checked.error());
  // The address is read once more from its serialised form: a host that libcurl decoded
  // ("%30") or that the conversion made ("９") is then read as any host is, a number as the
  // IPv4 address it stands for ("0.0.0.0", "0.0.0.9"), as a browser reads it and as the href
  // reads when it is parsed again.
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL,
                                          get_part(handle.get(), CURLUPART_URL).c_str(), 0);
      code != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(code));
  }
  url.href = get_part(handle.get(), CURLUPART_URL);
  // An empty query is none: the serialised URL leaves out its "?".
  CurlText query;
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK &&
      query.text != nullptr && *query.text != '\0') {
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
