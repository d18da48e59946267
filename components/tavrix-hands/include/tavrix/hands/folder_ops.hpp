#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <system_error>

namespace tavrix::hands {

// The changes folder organisation makes on disk, relative to open folder descriptors so that no
// path is looked up again between a check and a change. The seam lets tests fail a step or
// change the folder in between; implementations are safe to call from any thread.
class FolderOps {
 public:
  virtual ~FolderOps() = default;

  // Creates the folder `name` inside `dir_fd` with `mode` (before the umask), as mkdirat.
  // Returns the system's error, empty on success.
  [[nodiscard]] virtual std::error_code make_dir(int dir_fd, const std::string& name,
                                                 mode_t mode) const = 0;
  // Moves `from` inside `from_dir` to `to` inside `to_dir` without ever replacing what is at
  // `to` (renameat2 with RENAME_NOREPLACE). Returns the system's error, empty on success.
  [[nodiscard]] virtual std::error_code rename_no_replace(int from_dir, const std::string& from,
                                                          int to_dir,
                                                          const std::string& to) const = 0;
};

// The real file system.
std::shared_ptr<const FolderOps> system_folder_ops();

}  // namespace tavrix::hands
