/*
 * Gives the tests repeatable input and a way to take encrypted packages apart. The key, the random
 * bytes, the clock and the file contents are all fixed, so the same input can be compared byte for
 * byte. The layout helper finds the header and the records of a package, and the header helper
 * builds on it to swap in another header text. File helpers throw on failure, so a test stops at
 * the cause.
 */
#include "brain_test_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "crypto/record_ring.hpp"
#include "tavrix/base/files.hpp"

namespace tavrix::brain::testing {

base::Bytes test_key() {
  base::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Each fill starts again at 0xA0, so every call gives the same bytes; the value wraps to 0 at
// index 96. The clock always returns the same instant, with a fraction of 120 ms.
PackageWriterEnv fixed_env() {
  PackageWriterEnv env;
  env.fill_random = [](std::span<std::uint8_t> out) -> base::Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return {};
  };
  env.now = [] {
    return base::Timestamp(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) +
                           std::chrono::hours(10) + std::chrono::milliseconds(120));
  };
  return env;
}

ForcedCipherThreads::ForcedCipherThreads(unsigned count) {
  detail::force_cipher_threads(count);
}

// Sets the count back to 0, not to an earlier value, so with nested objects the end of the inner
// one also clears the outer one's count.
ForcedCipherThreads::~ForcedCipherThreads() {
  detail::force_cipher_threads(0);
}

// Index 8 gives 255 and index 9 wraps to 30. The factor 31 is odd, so the bytes repeat only after
// 256, and shifted or swapped pieces show up.
base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
  return bytes;
}

void write_bytes(const std::filesystem::path& path, const base::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

base::Bytes read_bytes(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return std::move(*bytes);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

namespace {
// Reads the lowest byte first: 10 02 00 00 in hex is 528. The at() calls throw if the package ends
// too early.
std::uint32_t u32_at(const base::Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) | (std::uint32_t{bytes.at(offset + 1)} << 8) |
         (std::uint32_t{bytes.at(offset + 2)} << 16) | (std::uint32_t{bytes.at(offset + 3)} << 24);
}
}  // namespace

PackageLayout layout_of(const base::Bytes& package) {
  PackageLayout layout;
  layout.header_length = u32_at(package, 10);
  // The header text follows a fixed part of 22 bytes. The copy has no bounds check, so the package
  // must hold the whole length it declares.
  layout.header_text.assign(package.begin() + 22, package.begin() + 22 + layout.header_length);
  std::size_t offset = 22 + layout.header_length;
  while (offset < package.size()) {
    PackageLayout::Record record{offset, u32_at(package, offset), package.at(offset + 4)};
    layout.records.push_back(record);
    offset = record.end();
  }
  return layout;
}

// Puts another header text into a copy and adjusts its length field; the rest of the first 22
// bytes and all the records stay as they were.
base::Bytes with_header(const base::Bytes& package, const std::string& header_text) {
  const PackageLayout layout = layout_of(package);
  base::Bytes out(package.begin(), package.begin() + 22);
  const auto length = static_cast<std::uint32_t>(header_text.size());
  // Writes the length in the byte order u32_at reads: 300 becomes 2C 01 00 00 in hex.
  for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  out.insert(out.end(), header_text.begin(), header_text.end());
  out.insert(out.end(), package.begin() + 22 + layout.header_length, package.end());
  return out;
}

}  // namespace tavrix::brain::testing
