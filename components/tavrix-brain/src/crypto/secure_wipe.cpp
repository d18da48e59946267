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

void zero_and_flush(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link swapped in after the check is not followed; O_NONBLOCK: a FIFO swapped in
  // does not block the open.
  int raw = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return;
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > 0) {
    const std::uint64_t span = std::min(size, kWipeSpan);
    std::vector<std::uint8_t> zeros(span, 0);
    write_zeros(fd.get(), zeros, 0);
    if (size > 2 * span) write_zeros(fd.get(), zeros, static_cast<off_t>(size - span));
  }
  while (::fsync(fd.get()) != 0 && errno == EINTR) {
  }
}

}  // namespace

CryptoResult<void> secure_wipe_and_remove(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Only a regular file's own content is zeroed; a link is removed without touching its target.
  if (S_ISREG(st.st_mode)) zero_and_flush(path);
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(
        ModelCryptoError::io(base::Error::from_errno("remove " + path.string(), errno)));
  }
  return {};
}

}  // namespace tavrix::brain
