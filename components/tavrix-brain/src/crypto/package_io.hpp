#pragma once

// File helpers of the package reader and writer.

#include <cstdint>
#include <filesystem>
#include <span>

#include "tavrix/base/files.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::detail {

// Opens a file for reading (following links, like any reader of the vault). Fails with Io.
CryptoResult<base::UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads until `buffer` is full or the file ends; returns the count. Fails with Io.
CryptoResult<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer);

// Reads exactly buffer.size() bytes; a short file is Io "failed to fill whole buffer".
CryptoResult<void> read_exactly(int fd, std::span<std::uint8_t> buffer);

// Reads exactly buffer.size() bytes at `offset`; the file ending first is Io "failed to fill
// whole buffer".
CryptoResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Writes all of `data` at `offset`. Fails with Io.
CryptoResult<void> write_at(int fd, std::uint64_t offset, base::ByteView data);

// Reads the preamble and JSON header from `fd`, leaving it positioned at the first record.
CryptoResult<EncryptedPackageHead> read_head(int fd);

// Authenticates every record after the header (fd positioned at the first one) and hashes the
// plaintext, writing it to `output_fd` when that is valid. Reading, opening (on cipher_threads()
// threads), hashing and writing overlap; at most ring_slots() record buffers are held, each no
// larger than its record. Fails with the error of the first record, in file order, that fails;
// nothing is written after it. Returns nothing on success; the size and digest checks against
// the header are part of it.
CryptoResult<void> stream_records(int package_fd, const EncryptedPackageHead& head,
                                  base::ByteView key, int output_fd);

}  // namespace tavrix::brain::detail
