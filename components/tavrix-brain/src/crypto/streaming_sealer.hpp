#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::detail {

// Seals a plaintext file into a package while the file is still being written (a download), so
// that hashing, encryption, writing and the read-back check of the package keep pace with the
// transfer instead of following it.
//
// Every chunk is bound to the digest the caller expects; the package is only valid when the
// finished file has exactly that digest and the expected size, which the caller checks with
// source_digest() before it calls complete(). Worker threads read the file's new bytes (written
// by someone else, announced through source_grew), hash them, encrypt them into records, write
// the records to a new 0600 file (starting their write-back as they go) and read every written
// record back, authenticating it as decrypt_package_stream would and comparing what it opens to
// with the plaintext sealed into it. Memory stays bounded whatever the pace of the writer of the
// source.
//
// The calls come from one thread (the download); the object stops its workers and removes its
// package file when destroyed, unless complete() has succeeded.
class StreamingSealer {
 public:
  struct Params {
    std::filesystem::path source;   // the plaintext file as it grows
    std::filesystem::path package;  // the package to create (must not exist)
    std::string model_id;
    std::string version;
    std::uint64_t expected_size = 0;  // the source's final size
    std::string expected_sha256;      // its SHA-256, lowercase hex, bound to every chunk
    base::ByteView key;               // 32 bytes; must outlive the sealer
    PackageWriterEnv env{};
  };

  struct SourceDigest {
    std::string sha256;  // lowercase hex of every byte of the finished source
    std::uint64_t size = 0;
  };

  // Creates the package file, writes its head and starts the workers. `available` bytes of the
  // source are there already. Errors: Io, InvalidHeader (a header or size the format cannot
  // hold).
  static CryptoResult<std::unique_ptr<StreamingSealer>> start(Params params,
                                                              std::uint64_t available);
  StreamingSealer(const StreamingSealer&) = delete;
  StreamingSealer& operator=(const StreamingSealer&) = delete;
  ~StreamingSealer();

  // The source now holds `available` bytes. Cheap; call after every write.
  void source_grew(std::uint64_t available);
  // The source is finished at `size` bytes.
  void source_complete(std::uint64_t size);

  [[nodiscard]] std::uint64_t expected_size() const;
  // Waits until every byte of the finished source has been hashed. Fails with Io when the
  // source could not be read.
  CryptoResult<SourceDigest> source_digest();
  // Waits until the package is whole, flushed to stable storage and read back in full; returns
  // its header. Only for a source that ended at the expected size with the expected digest (a
  // source with another digest fails with IntegrityMismatch). Errors: the first of any worker
  // (Io, Aead, InvalidHeader, IntegrityMismatch).
  CryptoResult<EncryptedModelHeader> complete();

 private:
  class Pipeline;
  explicit StreamingSealer(std::unique_ptr<Pipeline> pipeline);
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace tavrix::brain::detail
