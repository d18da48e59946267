#pragma once

// One running instance per data folder. Two processes on one data folder would share its stores,
// its audit chain and its checkpoints, and the second one's start would wipe the first one's live
// model copy and its record of the running inference server; so a program holds the folder for
// its whole run, and a second start on the same folder gives up before it touches anything.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/files.hpp"

namespace tavrix::core {

// The lock file's name in the data folder (mode 0600). It holds the holder's process id and a
// line feed; the lock itself is the kernel's, on the open file.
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
  std::optional<pid_t> holder;  // InUse: the holder's process id, when its file names one
  std::string detail;           // Io: the system's description

  // InUse: "the data folder {} is in use by another running DOVRA TAVRIX (process {}); only one
  // may use a data folder at a time" (without "(process {})" when the holder is not known).
  // NoFolder and Io: "cannot take the data folder {}: {}".
  [[nodiscard]] std::string message() const;
};

// This process's hold on its data folder: an exclusive lock (flock) on the lock file in it,
// released when the object goes and, however the process ends (a kill included), by the kernel.
// The descriptor is closed on exec, so no child program carries the lock. Move-only.
class InstanceLock {
 public:
  // Makes the data folder when it is missing (mode 0777 before the umask, as the stores make
  // it), opens or creates the lock file and takes the lock without waiting, then writes this
  // process's id into the file. When another process holds the lock, reads the id it wrote (it
  // may still be writing it: waits briefly) and fails with InUse, having changed nothing.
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
  InstanceLock(base::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  base::UniqueFd fd_;
  std::filesystem::path path_;
};

// The process id a lock file holds: decimal digits, an optional line feed; nothing otherwise.
std::optional<pid_t> parse_lock_holder(std::string_view text);

}  // namespace tavrix::core
