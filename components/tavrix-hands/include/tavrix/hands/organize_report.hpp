#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::hands {

// One planned move of folder organisation. Paths are texts with invalid UTF-8 replaced; the
// move itself uses the entry's real name.
struct FileMovePlanItem {
  std::string from;      // the file's current path
  std::string to;        // the path it is (or would be) moved to
  std::string category;  // the category folder's name, e.g. "Images"

  friend bool operator==(const FileMovePlanItem&, const FileMovePlanItem&) = default;
};

// The result of organising one folder. A plain value owned by the caller.
struct OrganizeReport {
  std::string directory;                     // the organised folder, after expansion
  std::vector<FileMovePlanItem> moves;       // in the order the folder listing gave the entries
  std::optional<std::string> undo_manifest;  // the manifest's path, only when an apply wrote one
  std::uint64_t files_scanned = 0;           // entries planned (the number of moves)
  std::uint64_t skipped = 0;                 // hidden entries and sub-folders left alone
  bool dry_run = false;                      // true for a preview

  friend bool operator==(const OrganizeReport&, const OrganizeReport&) = default;
};

// The undo manifest's text: the moves as a JSON array of objects with the keys "from", "to"
// and "category" in that order, indented by two spaces per level, one key per line, with no
// final newline ("[]" for no moves). Pure; never fails.
std::string write_organize_undo_json(const std::vector<FileMovePlanItem>& moves);

}  // namespace tavrix::hands
