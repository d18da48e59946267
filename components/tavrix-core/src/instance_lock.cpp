#include "tavrix/core/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tavrix/base/process.hpp"

namespace tavrix::core {
namespace {

namespace fs = std::filesystem;

// The longest content a lock file of ours has ("2147483647\n").
constexpr std::size_t kMaxLockFileBytes = 16;
// How long a second start waits for the holder to have written its process id.
constexpr auto kHolderWait = std::chrono::seconds(1);

std::string system_text(int code) {
  return std::strerror(code);
}

InstanceLockError io_error(const fs::path& data_dir, std::string detail) {
  return {.kind = InstanceLockError::Kind::Io,
          .data_dir = data_dir,
          .holder = std::nullopt,
          .detail = std::move(detail)};
}

// The holder's process id as the file shows it now.
std::optional<pid_t> read_holder(int fd) {
  char buffer[kMaxLockFileBytes + 1];
  ssize_t n = -1;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxLockFileBytes) return std::nullopt;
  return parse_lock_holder(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool write_holder(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the lock file without following a link and without blocking on a FIFO: for reading and
// writing, or, when the file may not be written, for reading (a lock needs no write access).
base::UniqueFd open_lock_file(const fs::path& path) {
  constexpr int kFlags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, 0600);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return base::UniqueFd(fd);
}

}  // namespace

std::string InstanceLockError::message() const {
  if (kind != Kind::InUse) {
    return fmt::format("cannot take the data folder {}: {}", data_dir.string(), detail);
  }
  const std::string process = holder ? fmt::format(" (process {})", *holder) : std::string();
  return fmt::format(
      "the data folder {} is in use by another running DOVRA TAVRIX{}; only one may use a data "
      "folder at a time",
      data_dir.string(), process);
}

std::optional<pid_t> parse_lock_holder(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return base::parse_process_id(text);
}

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const fs::path& data_dir) {
  if (auto made = base::create_dirs(data_dir); !made) {
    InstanceLockError error = io_error(data_dir, made.error().message());
    error.kind = InstanceLockError::Kind::NoFolder;
    return std::unexpected(std::move(error));
  }
  fs::path path = data_dir / kInstanceLockFileName;
  base::UniqueFd fd = open_lock_file(path);
  if (!fd.valid()) return std::unexpected(io_error(data_dir, system_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(data_dir, system_text(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        io_error(data_dir, fmt::format("{} is not a regular file", path.string())));
  }

  int locked = -1;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(io_error(data_dir, system_text(errno)));
    // The holder writes its id right after it has the lock: give it a moment.
    std::optional<pid_t> holder = read_holder(fd.get());
    const auto deadline = std::chrono::steady_clock::now() + kHolderWait;
    while (!holder && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holder = read_holder(fd.get());
    }
    return std::unexpected(InstanceLockError{.kind = InstanceLockError::Kind::InUse,
                                             .data_dir = data_dir,
                                             .holder = holder,
                                             .detail = {}});
  }
  // The id only names the holder in a second start's message; a file that cannot be written
  // still holds the lock.
  (void)write_holder(fd.get());
  return InstanceLock(std::move(fd), std::move(path));
}

}  // namespace tavrix::core
