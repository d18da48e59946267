// The key store's reader of wrapped model keys (files in the keys folder). Input: the bytes of a
// model's key file. Only the genuine file unwraps, to the genuine key; anything else fails as
// Keystore (too short to hold a key) or Aead; the master key is never replaced or changed.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "genuine_packages.hpp"
#include "tavrix/brain/key_store.hpp"

namespace {

namespace brain = tavrix::brain;
constexpr std::string_view kModel = "tiny-model";

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"key_store"};
  brain::PlatformKeyStore store{scratch.path()};
  std::string master;
  std::string wrapped;

  Fixture() {
    FUZZ_CHECK(store.wrap_and_store_model_key(kModel, tavrix::fuzz::package_key()).has_value());
    master = tavrix::fuzz::read_whole(scratch.path() / "master.key");
    wrapped = tavrix::fuzz::read_whole(store.model_key_path(kModel));
    FUZZ_CHECK(master.size() == 32 && !wrapped.empty());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string_view bytes = tavrix::fuzz::as_text(data, size);
  {
    std::ofstream out(f.store.model_key_path(kModel), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto key = f.store.load_model_key(kModel);
  FUZZ_CHECK(tavrix::fuzz::read_whole(f.scratch.path() / "master.key") == f.master,
             "the master key changed");
  if (!key) {
    const auto kind = key.error().kind();
    FUZZ_CHECK(
        kind == brain::ModelCryptoErrorKind::Keystore || kind == brain::ModelCryptoErrorKind::Aead,
        key.error().message());
    if (size <= 43) FUZZ_CHECK(kind == brain::ModelCryptoErrorKind::Keystore);
    return 0;
  }
  FUZZ_CHECK(bytes == f.wrapped, "a forged key file unwrapped");
  const auto& genuine = tavrix::fuzz::package_key();
  FUZZ_CHECK(std::equal(key->view().begin(), key->view().end(), genuine.begin(), genuine.end()));
  return 0;
}
