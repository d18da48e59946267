#include "download_names.hpp"

#include <glib.h>
#include <sys/stat.h>

namespace tavrix::desktop {
namespace {

constexpr int kMostNumbers = 9999;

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
  if (!taken(folder / name)) return folder / name;
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
  for (int n = 1; n <= kMostNumbers; ++n) {
    std::string numbered = stem;
    numbered += " (";
    numbered += std::to_string(n);
    numbered += ")";
    numbered += extension;
    std::filesystem::path candidate = folder / numbered;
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
