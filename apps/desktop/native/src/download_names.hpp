#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::desktop {

// Where a file the page saves goes: `folder` joined with the last part of `suggested` (its
// directories, control characters and a leading dot dropped; "download" when nothing is left).
// When that name is taken (by anything, a dangling link included), "stem (1).ext", "stem (2).ext"
// and so on: an existing file is never the answer. Nothing when 9999 numbers are taken. A name
// longer than the file system allows (255 bytes) is shortened at the end of its stem, on a UTF-8
// character boundary, keeping the number and the extension.
std::optional<std::filesystem::path> numbered_download_path(const std::filesystem::path& folder,
                                                            std::string_view suggested);

// The user's download folder: XDG's, else the home folder.
std::filesystem::path user_download_folder();

}  // namespace tavrix::desktop
