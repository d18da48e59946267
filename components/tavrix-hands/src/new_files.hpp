#pragma once

#include <filesystem>
#include <string_view>

#include "tavrix/hands/hands_error.hpp"

namespace tavrix::hands {

// Writes `text` into a new file "{stem}{extension}" in `dir`, or "{stem}_2{extension}",
// "{stem}_3{extension}", ... when the name is taken. Each name is created exclusively (mode 0666
// before the umask; a link at the name counts as taken and is never followed), so nothing is
// ever replaced; the file and the folder are synced before it returns the path. Fails with Io.
HandsResult<std::filesystem::path> write_new_file(const std::filesystem::path& dir,
                                                  std::string_view stem, std::string_view extension,
                                                  std::string_view text);

}  // namespace tavrix::hands
