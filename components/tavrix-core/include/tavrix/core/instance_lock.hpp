#pragma once

// One running instance per data folder. Two processes on one data folder would share its stores,
// its audit chain and its checkpoints, and the second one's start would wipe the first one's live
// model copy and its record of the running inference server; so a program holds the folder for
// its whole run, and a second start on the same folder gives up before it touches anything. The
// lock is on the folder itself, so deleting, renaming or replacing a file in it (an editor, a
// sync tool, a backup restore) never releases it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/files.hpp"

namespace tavrix::core {

// The lock file's name in the data folder (mode 0600). It holds the holder's process id and a
// line feed; the locks themselves are the kernel's, on the open folder and the open file.
inline constexpr std::string_view kInstanceLockFileName = "tavrix.lock";

// Why a program cannot hold its data folder.
struct InstanceLockError {
  enum class Kind {
    InUse,     // another running process holds it
    NoFolder,  // the folder cannot be made
    Io,        // its lock file cannot be made, opened or locked
  };
  Kind kind = Kind::Io;
  std::filesystem::path data_dir;
  std::optional<pid_t> holder;  // InUse: the holder's process id, when it can be told
  // NoFolder: the system's description. Io: what could not be used (the folder, or the lock
  // file by its path) and the system's first reason ("{path}: Permission denied").
  std::string detail;

  // InUse: "the data folder {} is in use by another running DOVRA TAVRIX (process {}); only one
  // may use a data folder at a time" (without "(process {})" when the holder is not known).
  // NoFolder and Io: "cannot take the data folder {}: {}".
  [[nodiscard]] std::string message() const;
};

// This process's hold on its data folder: exclusive locks (flock) on the folder itself and on the
// lock file in it, released when the object goes and, however the process ends (a kill
// included), by the kernel. The descriptors are closed on exec, so no child program carries the
// locks. Move-only.
class InstanceLock {
 public:
  // Makes the data folder when it is missing (mode 0777 before the umask, as the stores make
  // it), takes the lock on the folder without waiting, then opens or creates the lock file,
  // locks it too and writes this process's id into it. Where the file system cannot lock a
  // folder (NFS), the lock file's lock alone holds it. When another process holds either lock,
  // fails with InUse, having changed nothing (not even made the lock file), naming the holder
  // as the kernel's lock table (/proc/locks) shows it, else by the id its lock file holds (it
  // may still be writing it: waits briefly). Io when the folder cannot be opened or the lock
  // file cannot be made, opened or locked, with the first reason (a folder that may not be
  // written gives "Permission denied" or "Read-only file system", naming the lock file).
  // Blocks briefly; any thread.
  static std::expected<InstanceLock, InstanceLockError> acquire(
      const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() = default;

  // The lock file.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(base::UniqueFd folder, base::UniqueFd fd, std::filesystem::path path)
      : folder_(std::move(folder)), fd_(std::move(fd)), path_(std::move(path)) {}

  base::UniqueFd folder_;  // not open where the folder's file system cannot lock it
  base::UniqueFd fd_;
  std::filesystem::path path_;
};

// The process id a lock file holds: decimal digits, an optional line feed; nothing otherwise.
std::optional<pid_t> parse_lock_holder(std::string_view text);

// A file as the kernel's lock table names it: its device's numbers and its inode.
struct LockedFile {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const LockedFile&, const LockedFile&) = default;
};

// The process holding an exclusive flock on `file`, read from a table in the form of
// /proc/locks: one lock a line, "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END", the
// device numbers in hex. A waiter's line ("N: -> FLOCK ..."), a lock of another kind or mode,
// and lines of any other form are passed over; the first holder's line counts. Nothing when
// none names the file.
std::optional<pid_t> find_flock_holder(std::string_view table, const LockedFile& file);

}  // namespace tavrix::core
