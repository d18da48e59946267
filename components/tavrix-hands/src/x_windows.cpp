#include "x_windows.hpp"

#include <charconv>

namespace tavrix::hands {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One "0xHH" byte (one or two hexadecimal digits, as xprop prints them).
std::optional<char> hex_byte(std::string_view text) {
  if (text.size() < 3 || text.size() > 4 || !text.starts_with("0x")) return std::nullopt;
  unsigned value = 0;
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, 16);
  if (error != std::errc() || end != last || value > 0xFF) return std::nullopt;
  return static_cast<char>(value);
}

}  // namespace

std::vector<std::string> parse_window_ids(std::string_view output) {
  std::vector<std::string> ids;
  while (!output.empty() && ids.size() < kMaxWindowCandidates) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 10 && all_digits(line)) ids.emplace_back(line);
  }
  return ids;
}

std::optional<WindowClassHint> parse_wm_class_hex(std::string_view output) {
  constexpr std::string_view kHead = "WM_CLASS = ";
  if (!output.starts_with(kHead)) return std::nullopt;
  output.remove_prefix(kHead.size());
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.remove_suffix(1);
  }
  std::string bytes;
  while (!output.empty()) {
    const std::size_t comma = output.find(", ");
    const auto byte = hex_byte(output.substr(0, comma));
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
    if (comma == std::string_view::npos) break;
    output.remove_prefix(comma + 2);
    if (output.empty()) return std::nullopt;  // a trailing separator
  }
  if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string::npos || bytes.find('\0', nul + 1) != std::string::npos) {
    return std::nullopt;
  }
  return WindowClassHint{bytes.substr(0, nul), bytes.substr(nul + 1)};
}

}  // namespace tavrix::hands
