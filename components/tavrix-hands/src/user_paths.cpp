#include "tavrix/hands/user_paths.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrix/base/unicode.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> lookup_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// Compares two folders by their lexical form, ignoring trailing separators.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return normal(a) == normal(b);
}

fs::path special_folder(GUserDirectory which, const fs::path& home, std::string_view english) {
  const char* named = g_get_user_special_dir(which);
  if (named != nullptr && *named != '\0' && !same_folder(named, home)) return fs::path(named);
  return home / english;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

}  // namespace

UserFolders UserFolders::current() {
  UserFolders folders;
  folders.home = lookup_home();
  if (folders.home) {
    folders.desktop = special_folder(G_USER_DIRECTORY_DESKTOP, *folders.home, "Desktop");
    folders.documents = special_folder(G_USER_DIRECTORY_DOCUMENTS, *folders.home, "Documents");
    folders.downloads = special_folder(G_USER_DIRECTORY_DOWNLOAD, *folders.home, "Downloads");
  }
  return folders;
}

fs::path expand_user_path(std::string_view text, const UserFolders& folders) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return {};

  struct Named {
    std::string_view word;
    std::string_view tilde_form;
    const fs::path* folder;
  };
  const std::array<Named, 3> named{{
      {"Desktop", "~/Desktop", &folders.desktop},
      {"Documents", "~/Documents", &folders.documents},
      {"Downloads", "~/Downloads", &folders.downloads},
  }};
  for (const Named& n : named) {
    if (equals_ascii_nocase(trimmed, n.word) || trimmed == n.tilde_form) {
      return folders.home ? *n.folder : fs::path(trimmed);
    }
  }
  if (trimmed.size() >= 2 && trimmed.starts_with("~/")) {
    return folders.home ? *folders.home / trimmed.substr(2) : fs::path(trimmed);
  }
  return fs::path(trimmed);
}

fs::path expand_user_path(std::string_view text) {
  return expand_user_path(text, UserFolders::current());
}

}  // namespace tavrix::hands
