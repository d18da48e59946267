#include "tavrix/core/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tavrix/base/process.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::core {
namespace {

namespace fs = std::filesystem;

// The longest content a lock file of ours has ("2147483647\n").
constexpr std::size_t kMaxLockFileBytes = 16;
// How long a second start waits for the holder to have written its process id, when only the
// lock file can name it.
constexpr auto kHolderWait = std::chrono::seconds(1);
// The kernel's table of file locks, and the most of it read (a line per lock on the machine).
constexpr const char* kKernelLocks = "/proc/locks";
constexpr std::size_t kMaxKernelLocksBytes = std::size_t{8} << 20U;

std::string system_text(int code) {
  return std::strerror(code);
}

InstanceLockError io_error(const fs::path& data_dir, std::string detail) {
  return {.kind = InstanceLockError::Kind::Io,
          .data_dir = data_dir,
          .holder = std::nullopt,
          .detail = std::move(detail)};
}

// "<path>: <the system's text>": what could not be used, and the first reason.
InstanceLockError io_error(const fs::path& data_dir, const fs::path& what, int code) {
  return io_error(data_dir, fmt::format("{}: {}", what.string(), system_text(code)));
}

enum class Locked { Taken, HeldElsewhere, Failed };

// An exclusive flock without waiting; errno tells a failure's reason.
Locked lock_exclusive(int fd) {
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return Locked::Taken;
  return errno == EWOULDBLOCK ? Locked::HeldElsewhere : Locked::Failed;
}

// The holder's process id as the lock file shows it now.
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
// A failure keeps the first reason: when the file cannot be made at all, the reading open only
// finds it missing.
std::expected<base::UniqueFd, int> open_lock_file(const fs::path& path) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (fd >= 0) return base::UniqueFd(fd);
  const int first = errno;
  if (first == EACCES || first == EROFS) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd >= 0) return base::UniqueFd(fd);
  return std::unexpected(first);
}

// Who holds the lock on the file open at `locked` (another open of it failed to take it): the
// process the kernel's lock table names, else the id the lock file holds, waiting briefly for
// a holder that has not written it yet. Nothing when neither tells.
std::optional<pid_t> find_holder(int locked, const fs::path& lock_file) {
  struct stat st {};
  if (::fstat(locked, &st) == 0) {
    if (auto table = base::read_text_file(kKernelLocks, kMaxKernelLocksBytes)) {
      if (auto holder = find_flock_holder(
              *table,
              {.major = ::major(st.st_dev), .minor = ::minor(st.st_dev), .inode = st.st_ino})) {
        return holder;
      }
    }
  }
  // Read only: a refused start makes nothing, not even a lock file.
  const base::UniqueFd fd(
      ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<pid_t> holder = read_holder(fd.get());
  const auto deadline = std::chrono::steady_clock::now() + kHolderWait;
  while (!holder && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    holder = read_holder(fd.get());
  }
  return holder;
}

InstanceLockError in_use(const fs::path& data_dir, std::optional<pid_t> holder) {
  return {
      .kind = InstanceLockError::Kind::InUse, .data_dir = data_dir, .holder = holder, .detail = {}};
}

template <typename Number>
bool read_number(std::string_view text, Number& value, int base) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJOR:MINOR:INODE", the device numbers in hex and the inode in decimal.
std::optional<LockedFile> read_locked_file(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  LockedFile file;
  if (!read_number(text.substr(0, first), file.major, 16) ||
      !read_number(text.substr(first + 1, second - first - 1), file.minor, 16) ||
      !read_number(text.substr(second + 1), file.inode, 10)) {
    return std::nullopt;
  }
  return file;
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

std::optional<pid_t> find_flock_holder(std::string_view table, const LockedFile& file) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END"; a waiter's line has "->"
    // after the number, and a lock of another kind (POSIX, OFDLCK, LEASE) is not ours.
    const std::vector<std::string_view> fields = base::split_white_space(line);
    if (fields.size() != 8 || !fields[0].ends_with(':') || fields[1] != "FLOCK" ||
        fields[3] != "WRITE") {
      continue;
    }
    if (read_locked_file(fields[5]) != file) continue;
    if (auto pid = base::parse_process_id(fields[4])) return pid;
  }
  return std::nullopt;
}

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const fs::path& data_dir) {
  if (auto made = base::create_dirs(data_dir); !made) {
    InstanceLockError error = io_error(data_dir, made.error().message());
    error.kind = InstanceLockError::Kind::NoFolder;
    return std::unexpected(std::move(error));
  }
  fs::path path = data_dir / kInstanceLockFileName;

  // The folder itself is locked: no unlink, rename or replacement of a file inside it (the
  // lock file included) can undo that, and a second start never gets as far as its lock file.
  const fs::path folder_path = data_dir.empty() ? fs::path(".") : data_dir;
  base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(io_error(data_dir, system_text(errno)));
  switch (lock_exclusive(folder.get())) {
    case Locked::Taken:
      break;
    case Locked::HeldElsewhere:
      return std::unexpected(in_use(data_dir, find_holder(folder.get(), path)));
    case Locked::Failed:
      // A file system that cannot lock a folder (NFS emulates flock with record locks, which a
      // folder opened for reading cannot take): the lock file's lock alone holds it, as before.
      folder.reset();
      break;
  }

  auto opened = open_lock_file(path);
  if (!opened) return std::unexpected(io_error(data_dir, path, opened.error()));
  base::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(data_dir, path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        io_error(data_dir, fmt::format("{} is not a regular file", path.string())));
  }
  // The file is locked as well, so an instance that locks only the file (an earlier build, or
  // this one where the folder cannot be locked) sees the folder taken.
  switch (lock_exclusive(fd.get())) {
    case Locked::Taken:
      break;
    case Locked::HeldElsewhere:
      return std::unexpected(in_use(data_dir, find_holder(fd.get(), path)));
    case Locked::Failed:
      return std::unexpected(io_error(data_dir, path, errno));
  }
  // The id only names the holder in a second start's message; a file that cannot be written
  // still holds the lock.
  (void)write_holder(fd.get());
  return InstanceLock(std::move(folder), std::move(fd), std::move(path));
}

}  // namespace tavrix::core
