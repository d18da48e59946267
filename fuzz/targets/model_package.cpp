// The encrypted model package reader, verify-only and to a file, over packages derived from
// small genuine ones that the project's writer makes at start-up under a fixed key. Nothing but
// a genuine plaintext is ever accepted, and then exactly; both modes agree on every input, to the
// error; after a failure neither the output nor any temporary file is left; and no length a
// package claims makes the reader allocate a block much larger than the package itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "genuine_packages.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_package.hpp"

namespace {

namespace base = tavrix::base;
namespace brain = tavrix::brain;

// What the reader may allocate at once beyond what the package's own size explains.
constexpr std::size_t kFixedBlockAllowance = 64 * 1024;

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"model_package"};
  std::map<std::string, std::string> plaintext_by_digest;  // lowercase hex digest -> plaintext

  Fixture() {
    for (std::size_t i = 0; i < tavrix::fuzz::genuine_plaintexts().size(); ++i) {
      auto package = tavrix::fuzz::make_genuine_package(scratch.path(), i);
      FUZZ_CHECK(package.has_value(), "the writer cannot make the start-up packages");
      const std::string& plain = tavrix::fuzz::genuine_plaintexts()[i];
      plaintext_by_digest[base::hex_encode(base::sha256(base::as_bytes(plain)))] = plain;
    }
    scratch.clear();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

// libFuzzer's own mutations rarely land on the package's length fields, so one mutation in four
// sets the header length, a record's length or a record's final flag to a value near a limit.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 != 0 || size < brain::kPackagePreambleSize) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  const auto get_u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                                      (static_cast<std::uint32_t>(data[at + 3]) << 24));
  };
  // Offsets of the length fields: the header's, then each record's while the file holds it.
  std::vector<std::size_t> lengths = {10};
  for (std::uint64_t at = brain::kPackagePreambleSize + std::uint64_t{get_u32(10)};
       at + 5 <= size && lengths.size() < 64; at += 5 + std::uint64_t{get_u32(at)}) {
    lengths.push_back(at);
  }
  const std::size_t field = lengths[random() % lengths.size()];
  if (field != 10 && random() % 3 == 0) {
    data[field + 4] = static_cast<std::uint8_t>(random() % 3);  // the final flag
    return size;
  }
  const std::uint32_t chunk = brain::kPackageChunkSize;
  const std::uint32_t candidates[] = {0,
                                      1,
                                      16,
                                      17,
                                      static_cast<std::uint32_t>(size),
                                      static_cast<std::uint32_t>(size + 1),
                                      chunk,
                                      chunk + 1024,
                                      chunk + 1025,
                                      brain::kMaxPackageHeaderLength + 1,
                                      0xFFFFFFFF,
                                      static_cast<std::uint32_t>(random())};
  const std::uint32_t value = candidates[random() % std::size(candidates)];
  for (int i = 0; i < 4; ++i) data[field + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return size;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::filesystem::path dir = f.scratch.path();
  const std::filesystem::path package = dir / "model.tvm";
  const std::filesystem::path output = dir / "runtime" / "model.gguf";
  f.scratch.clear();
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const base::ByteView key(tavrix::fuzz::package_key());

  std::optional<tavrix::fuzz::AllocationWatch> watch(std::in_place);
  const auto verified = brain::decrypt_package_stream(package, key);
  const auto decrypted = brain::decrypt_to_runtime_file(package, output, key);
  const auto head = brain::read_encrypted_header(package);
  const std::size_t largest_block = watch->largest_block();
  watch.reset();
  // Whatever lengths the package claims, no block is much larger than the package itself.
  FUZZ_CHECK(largest_block <= kFixedBlockAllowance + 2 * size,
             "a block of " + std::to_string(largest_block) + " bytes for a package of " +
                 std::to_string(size));

  FUZZ_CHECK(verified.has_value() == decrypted.has_value());
  std::size_t files_left = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++files_left;
  }
  if (!verified) {
    FUZZ_CHECK(verified.error().message() == decrypted.error().message(),
               verified.error().message() + " / " + decrypted.error().message());
    FUZZ_CHECK(!std::filesystem::exists(output), "plaintext left after a failure");
    FUZZ_CHECK(files_left == 1, "a temporary file was left after a failure");
    return 0;
  }

  FUZZ_CHECK(*verified == *decrypted);
  const auto genuine = f.plaintext_by_digest.find(verified->plaintext_sha256);
  FUZZ_CHECK(genuine != f.plaintext_by_digest.end(),
             "accepted a package that is not genuine: " + verified->plaintext_sha256);
  FUZZ_CHECK(verified->plaintext_size == genuine->second.size());
  FUZZ_CHECK(tavrix::fuzz::read_whole(output) == genuine->second, "the plaintext differs");
  FUZZ_CHECK(files_left == 2);
  FUZZ_CHECK(head.has_value() && head->header == *verified);
  return 0;
}
