#include "tavrix/brain/secure_wipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tavrix/base/files.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::brain {
namespace {

// The zeros written over a file: one block, written as often as needed, so a wipe allocates
// nothing (fresh memory is slow to fault in on a busy machine).
constexpr std::size_t kZeroBlock = 256 * 1024;
constexpr std::array<std::uint8_t, kZeroBlock> kZeros{};

// Writes `length` zero bytes at `offset`, reissuing interrupted and short writes; any other
// failure ends the attempt silently.
void write_zeros(int fd, off_t offset, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kZeroBlock, length - done));
    ssize_t n = ::pwrite(fd, kZeros.data(), piece, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes the zeroed range to the disk and waits for it. Only these ranges are flushed: a file
// written a moment ago (a finished download) may still have most of its pages only in memory,
// and flushing the whole file would put that plaintext on the disk just before it is deleted,
// at the cost of a write of the whole file. Where ranges cannot be flushed, the file is synced.
void flush_range(int fd, off_t offset, off_t length) {
  constexpr unsigned kFlags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (;;) {
    if (::sync_file_range(fd, offset, length, kFlags) == 0) return;
    if (errno == EINTR) continue;
    break;
  }
  while (::fdatasync(fd) != 0 && errno == EINTR) {
  }
}

// Zeroes and flushes an opened file's head and tail; silent on every failure.
void zero_and_flush(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return;
  const std::uint64_t span = std::min(size, kWipeSpan);
  write_zeros(fd, 0, span);
  flush_range(fd, 0, static_cast<off_t>(span));
  if (size > 2 * span) {
    const auto tail = static_cast<off_t>(size - span);
    write_zeros(fd, tail, span);
    flush_range(fd, tail, static_cast<off_t>(span));
  }
}

// O_NOFOLLOW: a link swapped in after the check is not followed; O_NONBLOCK: a FIFO swapped in
// does not block the open.
constexpr int kWipeOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

CryptoResult<void> secure_wipe_and_remove(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Only a regular file's own content is zeroed; a link is removed without touching its target.
  if (S_ISREG(st.st_mode)) {
    int raw = ::open(path.c_str(), kWipeOpenFlags);
    if (raw >= 0) zero_and_flush(base::UniqueFd(raw).get());
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  return {};
}

CryptoResult<void> secure_wipe_and_remove_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISREG(st.st_mode)) {
    int raw = ::openat(dir_fd, name.c_str(), kWipeOpenFlags);
    if (raw >= 0) zero_and_flush(base::UniqueFd(raw).get());
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno(errno)));
  }
  return {};
}

}  // namespace tavrix::brain
