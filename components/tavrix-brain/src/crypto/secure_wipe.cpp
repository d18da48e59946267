#include "tavrix/brain/secure_wipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tavrix/base/files.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::brain {
namespace {

// Writes `zeros` at `offset`, reissuing interrupted and short writes; any other failure ends
// the attempt silently.
void write_zeros(int fd, const std::vector<std::uint8_t>& zeros, off_t offset) {
  std::size_t done = 0;
  while (done < zeros.size()) {
    ssize_t n =
        ::pwrite(fd, zeros.data() + done, zeros.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Zeroes and flushes an opened file; silent on every failure.
void zero_and_flush(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > 0) {
    const std::uint64_t span = std::min(size, kWipeSpan);
    std::vector<std::uint8_t> zeros(span, 0);
    write_zeros(fd, zeros, 0);
    if (size > 2 * span) write_zeros(fd, zeros, static_cast<off_t>(size - span));
  }
  while (::fsync(fd) != 0 && errno == EINTR) {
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
    return std::unexpected(
        ModelCryptoError::io(base::Error::from_errno("remove " + path.string(), errno)));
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
    return std::unexpected(ModelCryptoError::io(base::Error::from_errno("remove " + name, errno)));
  }
  return {};
}

}  // namespace tavrix::brain
