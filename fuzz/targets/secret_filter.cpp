// The secret filter over outside text (memories, corrections, learned samples). It reads a full
// lower-case copy, so upper-casing ASCII letters never changes its verdict; text around a
// secret never hides it (adding words before or after keeps a true verdict); a secret phrase or
// a card number put anywhere into any text, even inside a broken UTF-8 sequence, is found.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/memory/secret_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrix::memory::contains_sensitive_secret;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  const bool secret = contains_sensitive_secret(text);
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  FUZZ_CHECK(contains_sensitive_secret(upper) == secret, upper);
  if (secret) {
    FUZZ_CHECK(contains_sensitive_secret("note: " + std::string(text) + " (kept)"));
  }

  const std::size_t middle = text.size() / 2;
  const std::string before(text.substr(0, middle));
  const std::string after(text.substr(middle));
  FUZZ_CHECK(contains_sensitive_secret(before + "My Password is" + after));
  FUZZ_CHECK(contains_sensitive_secret(before + " 4111-1111 1111 1111 " + after));
  return 0;
}
