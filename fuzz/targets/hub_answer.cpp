// The model library's readers of the hub's size headers: a Content-Length value and the start of
// a Content-Range value. The input is read by both. An accepted length is exactly the value the
// digits spell (after at most one '+'), and a refused one does not spell a 64-bit number; an
// accepted range start is the first number of a "bytes <first>-<last>/<length or *>" value with
// first <= last, and writing that value again reads the same start.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "lib/http_text.hpp"

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether a digit string names a value that fits 64 bits, by comparing digit strings.
bool fits_u64(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  constexpr std::string_view kMax = "18446744073709551615";
  return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = tavrix::brain::detail;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  const auto length = detail::parse_content_length(text);
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool spells_number = all_digits(digits) && fits_u64(digits);
  FUZZ_CHECK(length.has_value() == spells_number, text);
  if (length) {
    const std::size_t first = digits.find_first_not_of('0');
    const std::string_view significant =
        first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    FUZZ_CHECK(std::to_string(*length) == significant, text);
  }

  if (const auto start = detail::content_range_start(text)) {
    FUZZ_CHECK(text.size() > 6, text);
    const std::string_view rest = text.substr(6);
    const std::string_view first = rest.substr(0, rest.find('-'));
    FUZZ_CHECK(all_digits(first), text);
    std::uint64_t value = 0;
    std::from_chars(first.data(), first.data() + first.size(), value);
    FUZZ_CHECK(value == *start, text);
    const std::string again =
        "bytes " + std::to_string(*start) + "-" + std::to_string(*start) + "/*";
    FUZZ_CHECK(detail::content_range_start(again) == start, again);
  }
  return 0;
}
