#include "tavrix/hands/folder_ops.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>

#include <cerrno>

namespace tavrix::hands {
namespace {

class SystemFolderOps final : public FolderOps {
 public:
  [[nodiscard]] std::error_code make_dir(int dir_fd, const std::string& name,
                                         mode_t mode) const override {
    if (::mkdirat(dir_fd, name.c_str(), mode) == 0) return {};
    return {errno, std::system_category()};
  }

  [[nodiscard]] std::error_code rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) const override {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return {errno, std::system_category()};
  }
};

}  // namespace

std::shared_ptr<const FolderOps> system_folder_ops() {
  static const auto ops = std::make_shared<const SystemFolderOps>();
  return ops;
}

}  // namespace tavrix::hands
