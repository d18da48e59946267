// The encrypted model package reader, verify-only and to a file, over packages derived from
// small genuine ones that the project's writer makes at start-up under a fixed key. Nothing but
// a genuine plaintext is ever accepted, and then exactly; both modes agree on every input, to the
// error; after a failure neither the output nor any temporary file is left; and no package makes
// the reader ask for a block of memory larger than a few MiB, whatever lengths it claims.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "genuine_packages.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_package.hpp"

// A hostile length must never turn into an allocation: the largest honest one is a header of
// 1 MiB or a record of 1 MiB and a little. Any single block beyond this is a finding.
#define MAX_BLOCK_MB "4"
#ifndef TAVRIX_LIBFUZZER
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "max_allocation_size_mb=" MAX_BLOCK_MB ":allocator_may_return_null=0";
}
#endif

namespace {

namespace base = tavrix::base;
namespace brain = tavrix::brain;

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

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
#ifdef TAVRIX_LIBFUZZER
  tavrix::fuzz::add_fuzzer_flag(argc, argv, "-malloc_limit_mb=" MAX_BLOCK_MB);
#else
  (void)argc;
  (void)argv;
#endif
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

  const auto verified = brain::decrypt_package_stream(package, key);
  const auto decrypted = brain::decrypt_to_runtime_file(package, output, key);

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

  const auto head = brain::read_encrypted_header(package);
  FUZZ_CHECK(head.has_value() && head->header == *verified);
  return 0;
}
