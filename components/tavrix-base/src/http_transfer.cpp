#include "http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace tavrix::base::detail {
namespace {

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

}  // namespace

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_http(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim_http(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool Transfer::final_response() const {
  if (status < 200) return false;
  return !(status >= 300 && status < 400 && find_header(headers, "location"));
}

bool Transfer::deliver_head() {
  if (head_delivered) return abort == Abort::None;
  head_delivered = true;
  if (mode == Mode::Buffer && !head_request) {
    const auto announced = find_header(headers, "content-length");
    const auto length = announced ? parse_length(*announced) : std::nullopt;
    if (length && *length > max_body) {
      abort = Abort::TooLarge;
      return false;
    }
  }
  if (on_head != nullptr && *on_head) {
    try {
      if (!(*on_head)(status, headers)) abort = Abort::Receiver;
    } catch (...) {
      exception = std::current_exception();
      abort = Abort::Exception;
    }
  }
  return abort == Abort::None;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  t.last_activity = Clock::now();
  if (t.head_delivered) return total;  // trailers: not part of the reported head
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
    }
    t.status = code;
    t.headers.clear();
    t.header_bytes = 0;
    return total;
  }
  t.header_bytes += total;
  if (t.header_bytes > t.max_header_bytes) {
    t.abort = Abort::HeadersTooLarge;
    return kWriteAbort;
  }
  const std::string_view text = trim_http(line);
  if (text.empty()) {
    if (t.final_response() && !t.deliver_head()) return kWriteAbort;
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().second.append(" ").append(text);  // obsolete line folding
    return total;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(trim_http(text.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  t.headers.emplace_back(std::move(name), std::string(trim_http(text.substr(colon + 1))));
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  t.last_activity = Clock::now();
  if (!t.deliver_head()) return kWriteAbort;
  if (total == 0) return 0;
  if (t.mode == Mode::Buffer) {
    if (total > t.max_body - t.body.size()) {
      t.abort = Abort::TooLarge;
      return kWriteAbort;
    }
    try {
      t.body.append(data, total);
    } catch (...) {
      t.exception = std::current_exception();
      t.abort = Abort::Exception;
      return kWriteAbort;
    }
    return total;
  }
  try {
    if (!(*t.on_chunk)(std::string_view(data, total))) {
      t.abort = Abort::Receiver;
      return kWriteAbort;
    }
  } catch (...) {
    t.exception = std::current_exception();
    t.abort = Abort::Exception;
    return kWriteAbort;
  }
  return total;
}

}  // namespace tavrix::base::detail
