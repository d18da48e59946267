#pragma once

// Helpers shared by the brain tests: files, patterned content, fixed keys and a byte-level view
// of a package.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_package.hpp"

namespace tavrix::brain::testing {

inline constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// Bytes 0..31: the key every golden value was made with.
base::Bytes test_key();
// Writer sources that always give the prefix A0..A7 and 2024-05-01T10:00:00.120Z.
PackageWriterEnv fixed_env();

// Content whose byte i is (i * 31 + 7) & 0xff.
base::Bytes pattern(std::size_t size);
void write_bytes(const std::filesystem::path& path, const base::Bytes& bytes);
base::Bytes read_bytes(const std::filesystem::path& path);
// The file's permission bits.
unsigned mode_of(const std::filesystem::path& path);

// Fixes the number of cipher threads of the package reader and writer while it lives (1: the
// path machines with fewer than 4 cores take).
class ForcedCipherThreads {
 public:
  explicit ForcedCipherThreads(unsigned count);
  ~ForcedCipherThreads();
  ForcedCipherThreads(const ForcedCipherThreads&) = delete;
  ForcedCipherThreads& operator=(const ForcedCipherThreads&) = delete;
};

// Where each part of a package lies.
struct PackageLayout {
  std::uint32_t header_length = 0;
  std::string header_text;
  struct Record {
    std::size_t offset = 0;  // of the length field
    std::uint32_t length = 0;
    std::uint8_t flag = 0;
    [[nodiscard]] std::size_t end() const { return offset + 5 + length; }
  };
  std::vector<Record> records;
};
// Walks a well-formed package.
PackageLayout layout_of(const base::Bytes& package);
// The package with its header text replaced (and its length fixed).
base::Bytes with_header(const base::Bytes& package, const std::string& header_text);

}  // namespace tavrix::brain::testing
