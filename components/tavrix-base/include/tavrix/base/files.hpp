#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::base {

// Owns a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The longest file name the file systems in use accept, in bytes (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;

// A file name made of `stem` and `tail` (a numbering suffix, an extension) that fits in
// `max_bytes`: the stem is shortened on a UTF-8 character boundary so that the tail stays whole.
// When the tail leaves no room for the stem's first character, the whole name is cut at its end
// instead, so the name still starts with the stem.
std::string fit_name(std::string_view stem, std::string_view tail,
                     std::size_t max_bytes = kMaxNameBytes);

// Creates `dir` and every missing parent with `mode` (before the umask). Existing folders are
// left as they are. Fails with Io when a component exists and is not a folder. The empty path
// names the current folder, which exists: nothing is made.
Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) with `mode` (before the
// umask), opened for writing (or reading and writing). Fails with AlreadyExists when anything is
// at the path, a symbolic link included, and with NotFound when the folder is missing.
Result<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode = 0600,
                                  bool read_write = false);

// Whether a read may go through a symbolic link at the path's last component. Key files are
// read through their links (the user may keep a key elsewhere); everything else refuses them.
// Creating, replacing and wiping never follow a link, whatever the kind of file.
enum class FinalLink { Refuse, Follow };

// Opens an existing regular file for reading, by default without following a final symbolic
// link. A link (unless followed), a folder or a special file (FIFO, device) fails with Io; a
// missing file, or a followed link whose target is missing, with NotFound.
Result<UniqueFd> open_read(const std::filesystem::path& path,
                           FinalLink final_link = FinalLink::Refuse);

// True when the path's last component is a symbolic link whose target does not exist (or cannot
// be reached). A key file like that is unreadable, not missing: it is never replaced.
bool is_dangling_link(const std::filesystem::path& path);

// Reads exactly buffer.size() bytes, retrying on EINTR; fails with Io on a short file
// ("unexpected end of file").
Result<void> read_exact(int fd, std::span<std::uint8_t> buffer);
// Reads up to buffer.size() bytes, retrying on EINTR and short reads until EOF; returns the count.
Result<std::size_t> read_some_full(int fd, std::span<std::uint8_t> buffer);
// Writes all bytes, retrying on EINTR and short writes.
Result<void> write_all(int fd, ByteView data);

// Reads a whole regular file (as open_read), never holding more than `max_bytes` + 1 bytes.
// Fails with TooLarge when it holds more than `max_bytes`.
Result<Bytes> read_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX,
                        FinalLink final_link = FinalLink::Refuse);
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = SIZE_MAX,
                                   FinalLink final_link = FinalLink::Refuse);

// Writes a new file exclusively with `mode`, fsyncs it and its folder. Fails with AlreadyExists
// when anything is at the path; a file left half-written by a failure is removed.
Result<void> write_file_exclusive(const std::filesystem::path& path, ByteView data,
                                  mode_t mode = 0600);

// Replaces `path` atomically: writes a temporary file beside it with `mode` (created
// exclusively), fsyncs it, renames it over `path`, and fsyncs the folder. The temporary file is
// removed on failure.
Result<void> write_file_atomic(const std::filesystem::path& path, ByteView data,
                               mode_t mode = 0600);

// fsync of a file descriptor and of a folder.
Result<void> fsync_fd(int fd);
Result<void> fsync_dir(const std::filesystem::path& dir);

}  // namespace tavrix::base
