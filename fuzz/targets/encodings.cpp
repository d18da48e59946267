// The strict Base64 and hexadecimal readers (key material, wire fields). Base64 accepts only the
// canonical text of what it decodes, so encoding the result gives back the input exactly; hex
// accepts either case, so encoding gives back the lower-cased input; a refusal is InvalidInput.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = tavrix::base;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  if (const auto decoded = base::base64_decode(text)) {
    FUZZ_CHECK(base::base64_encode(*decoded) == text);
  } else {
    FUZZ_CHECK(decoded.error().kind() == base::ErrorKind::InvalidInput);
  }

  if (const auto decoded = base::hex_decode(text)) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    FUZZ_CHECK(base::hex_encode(*decoded) == lowered);
  } else {
    FUZZ_CHECK(decoded.error().kind() == base::ErrorKind::InvalidInput);
  }
  return 0;
}
