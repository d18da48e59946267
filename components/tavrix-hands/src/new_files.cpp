#include "new_files.hpp"

#include <string>

#include "tavrix/base/files.hpp"

namespace tavrix::hands {

namespace {
// Far more runs in one second than anyone makes; bounds the search on a file system that
// answers "exists" for every name.
constexpr int kMaxNumberedNames = 100000;
}  // namespace

HandsResult<std::filesystem::path> write_new_file(const std::filesystem::path& dir,
                                                  std::string_view stem, std::string_view extension,
                                                  std::string_view text) {
  for (int number = 1; number <= kMaxNumberedNames; ++number) {
    std::string name(stem);
    if (number > 1) name.append("_").append(std::to_string(number));
    name.append(extension);
    std::filesystem::path path = dir / name;
    auto written = base::write_file_exclusive(path, base::as_bytes(text), 0666);
    if (written) return path;
    if (written.error().kind() != base::ErrorKind::AlreadyExists) {
      return std::unexpected(HandsError::io(written.error().message()));
    }
  }
  return std::unexpected(HandsError::io("no free file name for " + (dir / stem).string()));
}

}  // namespace tavrix::hands
