#include "download_names.hpp"

#include <glib.h>
#include <sys/stat.h>

#include "tavrix/base/files.hpp"

namespace tavrix::desktop {
namespace {

constexpr int kMostNumbers = 9999;
// Room a numbered name needs beside its extension: " (9999)" and one character of the stem.
constexpr std::size_t kNumberRoom = 7 + 4;

bool taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string clean_name(std::string_view suggested) {
  if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  return name.empty() ? std::string("download") : name;
}

}  // namespace

std::optional<std::filesystem::path> numbered_download_path(const std::filesystem::path& folder,
                                                            std::string_view suggested) {
  const std::string name = clean_name(suggested);
  const std::size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
  // An "extension" too long to leave room for a number is part of the stem.
  if (extension.size() + kNumberRoom > base::kMaxNameBytes) {
    stem = name;
    extension.clear();
  }
  // Every name stays within the file system's limit: the stem is shortened, on a character
  // boundary, and the number and the extension are kept.
  if (std::filesystem::path first = folder / base::fit_name(stem, extension); !taken(first)) {
    return first;
  }
  for (int n = 1; n <= kMostNumbers; ++n) {
    std::filesystem::path candidate =
        folder / base::fit_name(stem, " (" + std::to_string(n) + ")" + extension);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path user_download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder != nullptr && *folder != '\0') {
    return folder;
  }
  return g_get_home_dir();
}

}  // namespace tavrix::desktop
