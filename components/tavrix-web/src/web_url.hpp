#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::web {

// An absolute URL as a browser reads it: leading and trailing C0 controls and spaces dropped,
// tabs and newlines removed, and, for http and https, "\" read as "/" before the query, any run
// of slashes after the scheme read as "//" and the authority, path and query checked by libcurl's
// URL parser; a host beyond ASCII is turned into its ASCII (Punycode) form by UTS #46 processing,
// as a browser's host parse does, and, as there, a host that ends in a number is an IPv4 address
// in any of its forms (written back in dotted decimal, "1.2.3.4." too) or refused ("256.0.0.1",
// "1.2.3.09", "foo.1"), and an IPv6 address with a zone identifier is refused. Addresses of other
// schemes are recognised by their scheme alone.
struct WebUrl {
  std::string scheme;  // lower case
  // The serialised URL with the ASCII host, fit for a request (http and https; empty for other
  // schemes).
  std::string href;
  // The query without "?", as written (percent escapes kept); nullopt when there is none or it
  // is empty (the href then has no "?").
  std::optional<std::string> query;

  [[nodiscard]] bool is_http() const { return scheme == "http" || scheme == "https"; }
};

// Parses `input` as an absolute URL. Fails with the parser's error text.
std::expected<WebUrl, std::string> parse_web_url(std::string_view input);

// Resolves `reference` (such as "/html/") against the http or https URL `base`.
std::expected<std::string, std::string> join_web_url(const WebUrl& base,
                                                     std::string_view reference);

// application/x-www-form-urlencoded decoding: "+" as a space, "%XX" as that byte; a "%" without
// two hex digits after it stays as it is. The result is made valid UTF-8 (U+FFFD).
std::string form_decode(std::string_view text);

// The value of the first pair named `name` in a form-encoded query ("a=1&b=2"), names and values
// decoded by form_decode; nullopt when no pair has that name.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace tavrix::web
