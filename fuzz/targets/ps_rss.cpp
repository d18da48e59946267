// The reader of ps's resident-memory output. It agrees with a second reading of the same rule
// (white space trimmed, at most one "+", then only decimal digits read by std::from_chars within
// 64 bits, shifted right by 10), and a figure it accepts, printed back with blanks and a line
// end around it as ps prints it, reads back the same.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/process_memory.hpp"
#include "tavrix/base/unicode.hpp"

namespace {

std::optional<std::uint64_t> reference(std::string_view text) {
  std::string_view digits = tavrix::base::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t kib = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), kib);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return kib >> 10;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrix::fuzz::as_text(data, size);
  const auto mb = tavrix::base::rss_mb_from_ps_output(text);
  FUZZ_CHECK(mb == reference(text), text);
  if (mb) {
    const std::string printed = "  " + std::to_string(*mb << 10) + "\n";
    FUZZ_CHECK(tavrix::base::rss_mb_from_ps_output(printed) == mb, printed);
  }
  return 0;
}
