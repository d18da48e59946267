#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/brain/model_crypto_error.hpp"

// The encrypted model package ("TVRX0001"). All integers little-endian:
//   magic "TVRX0001" (8) | version 1 (u16) | header length N (u32, 1..1 MiB) | nonce prefix (8)
//   | header JSON (N) | chunk records...
// A chunk record is: ciphertext length L (u32) | final flag (1 byte) | ChaCha20-Poly1305
// ciphertext with its 16-byte tag (L). Plaintext chunks are 1 MiB except the last; the record
// with flag 1 ends the file. Chunk i's nonce is the prefix followed by i as u32; its associated
// data is the magic, i as u64, the flag byte and the header's digest text.
namespace tavrix::brain {

inline constexpr std::string_view kPackageMagic = "TVRX0001";
inline constexpr std::uint16_t kPackageVersion = 1;
inline constexpr std::uint32_t kPackageChunkSize = 1024 * 1024;
inline constexpr std::uint32_t kMaxPackageHeaderLength = 1024 * 1024;
inline constexpr std::size_t kPackagePreambleSize = 22;  // magic, version, length, nonce prefix
inline constexpr std::size_t kModelKeySize = 32;

using NoncePrefix = std::array<std::uint8_t, 8>;

// The JSON header of a package, fields in their written order.
struct EncryptedModelHeader {
  std::string model_id;
  std::string version;
  std::uint64_t plaintext_size = 0;
  std::string plaintext_sha256;  // lowercase hex when written
  std::uint32_t chunk_size = kPackageChunkSize;
  std::string created_at;  // RFC 3339 UTC ending in "+00:00"

  bool operator==(const EncryptedModelHeader&) const = default;
};

// What read_encrypted_header finds at the front of a package.
struct EncryptedPackageHead {
  EncryptedModelHeader header;
  NoncePrefix nonce_prefix{};
  std::uint64_t data_offset = 0;  // position of the first chunk record: 22 + N
};

// Where the writer takes its randomness and its clock from; tests inject fixed ones.
struct PackageWriterEnv {
  std::function<base::Result<void>(std::span<std::uint8_t>)> fill_random =
      [](std::span<std::uint8_t> out) { return base::random_bytes(out); };
  std::function<base::Timestamp()> now = [] { return base::utc_now(); };
};

// Seals the plaintext model at `input` into a package at `output` under the 32-byte `key`:
// hashes the input, then encrypts it chunk by chunk into "<output minus extension>.tvm.tmp"
// (mode 0600), flushes it, renames it over `output` and flushes the folder. Missing parent
// folders of `output` are created. Returns the header written. On failure nothing appears at
// `output` and an existing package there is left untouched. A key of another length fails with
// Aead; an input that changes size while it is read fails with Io. Blocking; any thread.
CryptoResult<EncryptedModelHeader> encrypt_model_file(const std::filesystem::path& input,
                                                      const std::filesystem::path& output,
                                                      std::string_view model_id,
                                                      std::string_view version, base::ByteView key,
                                                      const PackageWriterEnv& env = {});

// Reads and checks the fixed fields and the JSON header of a package. Errors: Io (including
// "failed to fill whole buffer" for a short file), InvalidHeader ("Not a TVRX0001 container",
// "Unsupported TVRX version {n}", "Invalid header length"), Json for a header that does not read.
CryptoResult<EncryptedPackageHead> read_encrypted_header(const std::filesystem::path& package);

// Reads and authenticates every chunk record, and checks the total size and the SHA-256 of the
// plaintext against the header. A header declaring chunks above 1 MiB is refused with
// InvalidHeader "Corrupted chunk size" before any record is read. With `output`, the plaintext is
// written to a new file created there with mode 0600 (an existing file there fails with Io and is
// left alone); any failure after it was created wipes and removes it, so no partial plaintext stays
// on disk. Without `output` nothing is written (verify-only mode). Returns the header. Errors: the
// header's, Io, InvalidHeader "Corrupted chunk size", Aead (tampering, reordering, truncation at a
// record boundary, trailing bytes, wrong key), IntegrityMismatch (header digest expected, computed
// actual). Reading, decryption, hashing and writing overlap on worker threads; the result and
// the error are those of a record-by-record reader.
CryptoResult<EncryptedModelHeader> decrypt_package_stream(
    const std::filesystem::path& package, base::ByteView key,
    const std::optional<std::filesystem::path>& output = std::nullopt);

// Creates the output's folder (mode 0700, also set on an existing folder, failure ignored) and
// decrypts the package into a new 0600 file at `output` as decrypt_package_stream does. A folder
// that is a symbolic link is refused (Io) and its target left alone.
CryptoResult<EncryptedModelHeader> decrypt_to_runtime_file(const std::filesystem::path& package,
                                                           const std::filesystem::path& output,
                                                           base::ByteView key);

// Lowercase hexadecimal SHA-256 of a whole file. Fails with Io.
CryptoResult<std::string> compute_sha256_file(const std::filesystem::path& path);

// The associated data of one chunk: magic, the index as u64, the flag byte and the digest text.
base::Bytes build_chunk_aad(std::uint64_t chunk_index, std::uint8_t final_flag,
                            std::string_view plaintext_sha256);

}  // namespace tavrix::brain
