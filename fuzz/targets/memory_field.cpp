// The memory store's field decryption over stored bytes (a database file is outside input).
// Input: a 12-byte nonce, then the sealed text. Only a genuine field opens, to its own text;
// everything else fails as Crypto.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace {

namespace memory = tavrix::memory;

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"memory_field"};
  std::optional<memory::TavrixMemory> store;
  std::vector<std::pair<memory::EncryptedField, std::string>> genuine;

  Fixture() {
    auto opened =
        memory::TavrixMemory::open(scratch.path() / "memory.sqlite", scratch.path() / "memory.key");
    FUZZ_CHECK(opened.has_value());
    store.emplace(std::move(*opened));
    for (const char* text : {"", "green tea", "Lía — ☕"}) {
      auto sealed = store->encrypt_field(text);
      FUZZ_CHECK(sealed.has_value());
      genuine.emplace_back(std::move(*sealed), text);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::size_t nonce_size = std::min<std::size_t>(size, 12);
  const tavrix::base::ByteView nonce(data, nonce_size);
  const tavrix::base::ByteView sealed(data + nonce_size, size - nonce_size);

  auto opened = f.store->decrypt_field(nonce, sealed);
  if (!opened) {
    FUZZ_CHECK(opened.error().kind() == memory::MemoryErrorKind::Crypto, opened.error().message());
    return 0;
  }
  bool is_genuine = false;
  for (const auto& [field, text] : f.genuine) {
    if (std::equal(nonce.begin(), nonce.end(), field.nonce.begin(), field.nonce.end()) &&
        std::equal(sealed.begin(), sealed.end(), field.ciphertext.begin(),
                   field.ciphertext.end())) {
      FUZZ_CHECK(*opened == text);
      is_genuine = true;
    }
  }
  FUZZ_CHECK(is_genuine, "a forged field opened");
  return 0;
}
