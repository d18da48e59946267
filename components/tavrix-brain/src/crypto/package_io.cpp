/*
 * Wraps descriptor reads and writes so that callers get either the full byte count or an error,
 * and reads a package's head with them. read_up_to() and read_exactly() move the descriptor's
 * offset, while read_at() and write_at() leave it alone, so positioned calls do not disturb a
 * sequential read. read_head() goes through the preamble in file order, checking each field before
 * it relies on the next, and hands the JSON text to parse_header().
 */
#include "package_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "package_format.hpp"

namespace tavrix::brain::detail {

CryptoResult<base::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  return base::UniqueFd(fd);
}

CryptoResult<std::size_t> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  auto count = base::read_some_full(fd, buffer);
  if (!count) return std::unexpected(ModelCryptoError::io(count.error()));
  return *count;
}

// A short count from read_up_to() means the file ended, which is an error here but not there.
CryptoResult<void> read_exactly(int fd, std::span<std::uint8_t> buffer) {
  std::size_t count = TAVRIX_TRY(read_up_to(fd, buffer));
  if (count != buffer.size()) {
    return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
  }
  return {};
}

CryptoResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop resumes at offset + done: after 30 of 100
  // bytes at offset 500, it asks for 70 at 530.
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
    }
    if (n == 0) return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

CryptoResult<void> write_at(int fd, std::uint64_t offset, base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
      return std::unexpected(ModelCryptoError::io(base::Error::from_errno(n < 0 ? errno : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// `fd` must be at the start of the file, since the preamble is read from the current offset.
CryptoResult<EncryptedPackageHead> read_head(int fd) {
  std::array<std::uint8_t, kPackagePreambleSize> preamble{};
  auto part = [&](std::size_t offset, std::size_t size) {
    return std::span<std::uint8_t>(preamble).subspan(offset, size);
  };
  // The magic is read alone, so a longer file of another kind is refused before its bytes are
  // taken for a version or a length.
  TAVRIX_TRY(read_exactly(fd, part(0, 8)));
  if (!std::equal(kPackageMagic.begin(), kPackageMagic.end(), preamble.begin())) {
    return std::unexpected(ModelCryptoError::invalid_header("Not a TVRX0001 container"));
  }
  TAVRIX_TRY(read_exactly(fd, part(8, 2)));
  std::uint16_t version = get_u16(preamble.data() + 8);
  if (version != kPackageVersion) {
    return std::unexpected(
        ModelCryptoError::invalid_header("Unsupported TVRX version " + std::to_string(version)));
  }
  TAVRIX_TRY(read_exactly(fd, part(10, 4)));
  std::uint32_t header_length = get_u32(preamble.data() + 10);
  // Zero is refused because empty text is not a JSON document, and the upper limit bounds the
  // allocation below.
  if (header_length == 0 || header_length > kMaxPackageHeaderLength) {
    return std::unexpected(ModelCryptoError::invalid_header("Invalid header length"));
  }
  EncryptedPackageHead head;
  TAVRIX_TRY(read_exactly(fd, head.nonce_prefix));
  // Like a record's, the declared length must fit in what the file holds before it is allocated.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  // st_size counts the whole file, so the preamble is added to the header length; the sum is made
  // in 64 bits.
  if (static_cast<std::uint64_t>(st.st_size) <
      kPackagePreambleSize + std::uint64_t{header_length}) {
    return std::unexpected(ModelCryptoError::io("failed to fill whole buffer"));
  }
  std::string text(header_length, '\0');
  TAVRIX_TRY(read_exactly(
      fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  head.header = TAVRIX_TRY(parse_header(text));
  // Records start right after the JSON text, where the sequential reads have also left the
  // descriptor, so positioned and sequential readers begin at the same byte.
  head.data_offset = kPackagePreambleSize + header_length;
  return head;
}

}  // namespace tavrix::brain::detail
