// The RFC 3339 reader (stored times, report times, header times). Whatever it accepts, written
// in either UTC form and read again, is the same instant, and the written form is stable; an
// accepted text has the date-time shape (digits and separators where they belong).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = tavrix::base;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  const auto instant = base::parse_rfc3339(text);
  if (!instant) {
    FUZZ_CHECK(instant.error().kind() == base::ErrorKind::InvalidInput);
    return 0;
  }
  FUZZ_CHECK(text.size() >= 20, text);
  FUZZ_CHECK(text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':', text);
  FUZZ_CHECK(text[10] == 'T' || text[10] == 't', text);

  for (const auto suffix : {base::UtcSuffix::Z, base::UtcSuffix::PlusZero}) {
    const std::string written = base::format_rfc3339(*instant, suffix);
    const auto again = base::parse_rfc3339(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(*again == *instant, written);
    FUZZ_CHECK(base::format_rfc3339(*again, suffix) == written, written);
  }
  return 0;
}
