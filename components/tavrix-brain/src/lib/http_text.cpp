#include "http_text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace tavrix::brain::detail {
namespace {

std::string_view reason_phrase(long status) {
  static constexpr std::array<std::pair<long, std::string_view>, 18> kPhrases = {{
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

// Digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool is_error_status(long status) {
  return status >= 400 && status <= 599;
}

std::string http_status_error_text(long status, std::string_view url) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("HTTP status {} error ({}{}{}) for url ({})",
                     status >= 500 ? "server" : "client", status, phrase.empty() ? "" : " ", phrase,
                     url);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;  // also every invisible or non-ASCII byte
  }
  return parse_digits(value);
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size()) return std::nullopt;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kUnit[i]) return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_digits(value.substr(0, dash));
  const auto last = parse_digits(value.substr(dash + 1, slash - dash - 1));
  const std::string_view length = value.substr(slash + 1);
  if (!first || !last || *last < *first || (length != "*" && !parse_digits(length))) {
    return std::nullopt;
  }
  return first;
}

}  // namespace tavrix::brain::detail
