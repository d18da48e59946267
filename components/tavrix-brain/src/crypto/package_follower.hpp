#pragma once

#include <cstdint>
#include <functional>

#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::detail {

// Authenticates a package's records while the package is still being written, with the checks
// of decrypt_package_stream: record lengths against the declared chunk size, each tag with its
// chunk position, final flag and the header's digest text, nothing after the final record, and
// the total size and SHA-256 of the plaintext against the header. Nothing is written anywhere.
// One thread at a time.
//
// A writer that still holds the plaintext it sealed can have each opened record compared with it
// instead (a RecordCheck): the package's plaintext is then exactly those bytes, and the digest of
// those bytes is the writer's to confirm; the follower checks the total size.
class PackageFollower {
 public:
  // Called with each record's index and opened plaintext, in order; an error stops the read.
  using RecordCheck = std::function<CryptoResult<void>(std::uint64_t index, base::ByteView plain)>;

  // `fd` reads the package (from any position: reads are positioned); `head` is its head as
  // read from it; `key` must outlive the follower. Without a check, the plaintext is hashed.
  PackageFollower(int fd, const EncryptedPackageHead& head, base::ByteView key,
                  RecordCheck check = {});

  // Reads and opens every whole record within the first `written` bytes of the file that has
  // not been read yet. Errors: InvalidHeader "Corrupted chunk size", Aead, Io.
  CryptoResult<void> advance(std::uint64_t written);

  // Ends the read once the file is complete at `file_size` bytes: the final record must have
  // been read and nothing may follow it, then size and digest (or size alone, with a record
  // check) are checked. Errors: those of
  // advance, Aead (records cut off at a record boundary, or bytes after the final record), Io
  // (cut inside a record), IntegrityMismatch.
  CryptoResult<void> finish(std::uint64_t file_size);

 private:
  int fd_;
  const EncryptedPackageHead& head_;
  base::ByteView key_;
  RecordCheck check_;
  std::uint64_t position_;
  std::uint64_t index_ = 0;
  bool final_seen_ = false;
  std::uint64_t total_ = 0;
  base::Sha256 hasher_;
  base::Bytes sealed_;
  base::Bytes plain_;
};

}  // namespace tavrix::brain::detail
