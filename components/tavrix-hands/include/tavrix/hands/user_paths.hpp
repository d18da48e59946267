#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrix::hands {

// The current user's folders that a typed folder reference can name.
struct UserFolders {
  // The home folder: $HOME when set and not empty, else the password database's entry for the
  // real user id; nullopt when neither gives one.
  std::optional<std::filesystem::path> home;
  // The desktop, documents and downloads folders: the user's XDG folder (user-dirs.dirs) when
  // one is named and is not the home folder itself, else the home folder joined with the English
  // name. Empty when there is no home folder.
  std::filesystem::path desktop;
  std::filesystem::path documents;
  std::filesystem::path downloads;

  // Looks the folders up for this process. GLib reads the XDG settings once per process, so a
  // later change of the environment or of user-dirs.dirs is not seen. Any thread.
  static UserFolders current();
};

// Turns a folder reference the user typed into a path. The text is trimmed of white space;
// then "Desktop", "Documents" and "Downloads" in any ASCII case, and exactly "~/Desktop",
// "~/Documents" and "~/Downloads", name those folders; any other text of two or more characters
// beginning with "~/" is the home folder joined with the rest (ordinary joining: an empty rest
// leaves a trailing separator, an absolute rest replaces the home folder); anything else ("~"
// alone, other tilde forms, variables) comes back trimmed and otherwise unchanged, and so do the
// tilde forms when there is no home folder. An empty text gives the empty path. Never fails.
std::filesystem::path expand_user_path(std::string_view text, const UserFolders& folders);
// The same with the current user's folders.
std::filesystem::path expand_user_path(std::string_view text);

}  // namespace tavrix::hands
