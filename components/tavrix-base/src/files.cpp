#include "tavrix/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::base {

namespace {

// An errno failure; a missing file or an occupied path get their own kinds so that callers can
// tell them apart from other I/O failures.
Error sys_error(int code) {
  Error error = Error::from_errno(code);
  if (code == ENOENT) return Error(ErrorKind::NotFound, error.message(), code);
  if (code == EEXIST) return Error(ErrorKind::AlreadyExists, error.message(), code);
  return error;
}

std::string describe(std::string_view verb, const std::filesystem::path& path) {
  std::string text(verb);
  text.push_back(' ');
  text.append(path.string());
  return text;
}

// The path text without trailing separators ("/" stays "/").
std::string strip_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<void> create_dirs_text(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    // A parent is missing: create it first, then retry this level.
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash != 0) {
      TAVRIX_TRY(create_dirs_text(strip_trailing_slashes(dir.substr(0, slash)), mode));
      if (::mkdir(dir.c_str(), mode) == 0) return {};
      code = errno;
    }
  }
  if (code == EEXIST) {
    // Something is already there (perhaps made by a concurrent caller): a folder, or a link to
    // one, is fine; anything else is not.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::from_errno(ENOTDIR));
  }
  return std::unexpected(sys_error(code));
}

// Removes a file this module created, keeping errno intact for the caller's report.
void remove_quietly(const std::filesystem::path& path) {
  const int saved = errno;
  (void)::unlink(path.c_str());
  errno = saved;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

std::string fit_name(std::string_view stem, std::string_view tail, std::size_t max_bytes) {
  std::string name;
  if (stem.size() + tail.size() <= max_bytes) {
    name.append(stem).append(tail);
    return name;
  }
  if (tail.size() < max_bytes) {
    const std::string_view kept = take_bytes(stem, max_bytes - tail.size());
    if (!kept.empty() || stem.empty()) {
      name.append(kept).append(tail);
      return name;
    }
  }
  name.append(stem).append(tail);
  name.resize(take_bytes(name, max_bytes).size());
  return name;
}

Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  return create_dirs_text(strip_trailing_slashes(dir.string()), mode);
}

Result<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode, bool read_write) {
  const int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (read_write ? O_RDWR : O_WRONLY);
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd.valid()) return std::unexpected(sys_error(errno));
  return fd;
}

Result<UniqueFd> open_read(const std::filesystem::path& path, FinalLink final_link) {
  // O_NONBLOCK keeps the open itself from hanging on a FIFO; only regular files are accepted.
  const int no_follow = final_link == FinalLink::Follow ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | no_follow | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(sys_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return std::unexpected(sys_error(errno));
  }
  return fd;
}

bool is_dangling_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) != 0;
}

Result<std::size_t> read_some_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> read_exact(int fd, std::span<std::uint8_t> buffer) {
  const std::size_t done = TAVRIX_TRY(read_some_full(fd, buffer));
  if (done != buffer.size()) {
    return std::unexpected(Error(ErrorKind::Io, "unexpected end of file"));
  }
  return {};
}

Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) return std::unexpected(Error::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                        FinalLink final_link) {
  UniqueFd fd = TAVRIX_TRY(open_read(path, final_link));
  auto too_large = [&] {
    return std::unexpected(Error(ErrorKind::TooLarge, describe("read", path) + ": larger than " +
                                                          std::to_string(max_bytes) + " bytes"));
  };
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    hint = static_cast<std::size_t>(st.st_size);
  }
  // Read at most one byte beyond the cap: that byte proves the file is too large, and nothing
  // more is ever held. Files whose size is not known up front (/proc) grow the buffer as needed.
  const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  Bytes out(std::min(limit, std::max<std::size_t>(hint + 1, 4096)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() == limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return too_large();
  out.resize(filled);
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   FinalLink final_link) {
  const Bytes bytes = TAVRIX_TRY(read_file(path, max_bytes, final_link));
  return std::string(bytes.begin(), bytes.end());
}

Result<void> write_file_exclusive(const std::filesystem::path& path, ByteView data, mode_t mode) {
  UniqueFd fd = TAVRIX_TRY(create_exclusive(path, mode));
  // A half-written file would block every later attempt with AlreadyExists: remove it.
  ScopeGuard remove_on_failure([&] { remove_quietly(path); });
  if (auto written = write_all(fd.get(), data); !written) {
    return std::unexpected(std::move(written).error());
  }
  TAVRIX_TRY(fsync_fd(fd.get()));
  fd.reset();
  remove_on_failure.dismiss();
  // Make the new name itself durable, so a key file cannot vanish after a crash while data
  // written under it survives.
  const std::filesystem::path parent = path.parent_path();
  return fsync_dir(parent.empty() ? std::filesystem::path(".") : parent);
}

Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data, mode_t mode) {
  const std::filesystem::path parent = path.parent_path();
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  const std::string leaf = path.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, describe("replace", path) + ": not a file name"));
  }

  // A hidden temporary name beside the target, unique per attempt.
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    std::array<std::uint8_t, 8> suffix{};
    TAVRIX_TRY(random_bytes(suffix));
    temp = dir / ("." + leaf + ".tmp-" + hex_encode(suffix));
    auto created = create_exclusive(temp, mode);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (created.error().kind() != ErrorKind::AlreadyExists || attempt == 8) {
      return std::unexpected(std::move(created).error());
    }
  }

  ScopeGuard remove_temp([&] { remove_quietly(temp); });
  if (auto written = write_all(fd.get(), data); !written) {
    return std::unexpected(std::move(written).error());
  }
  TAVRIX_TRY(fsync_fd(fd.get()));
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(sys_error(errno));
  }
  remove_temp.dismiss();
  return fsync_dir(dir);
}

Result<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

Result<void> fsync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(sys_error(errno));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder; there is nothing more to be done there.
    if (errno == EINVAL) return {};
    return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

}  // namespace tavrix::base
