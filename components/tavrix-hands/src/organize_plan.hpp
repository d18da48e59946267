#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/files.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/hands/hands_error.hpp"

namespace tavrix::hands {

// The category folder a file belongs in, by its lower-cased extension ("Other" for none).
std::string_view category_for_extension(std::optional<std::string_view> lower_extension);

// One move of the plan, by real (byte) names.
struct PlannedMove {
  std::string name;      // the entry's name in the folder
  std::string category;  // the category folder's name
  std::string target;    // the name it gets in the category folder
};

// What a scan of one folder decided.
struct FolderPlan {
  std::vector<PlannedMove> moves;  // in listing order
  std::uint64_t skipped = 0;       // hidden entries and sub-folders
  // The needed category folders that exist, opened without following a link; a needed category
  // missing here does not exist yet.
  std::map<std::string, base::UniqueFd> category_fds;
};

// Scans the folder open at `dir_fd` (named `folder` in messages) one level deep and plans where
// each file goes. A target that exists in its category folder (anything at the name, a link
// included) or that an earlier move of the plan takes is renamed "{stem}_{ms}.{ext}" with the
// milliseconds of `clock`, then "{stem}_{ms}_2.{ext}", ... until free. Changes nothing on disk.
// Fails with InvalidPath when a needed category folder is a link or not a folder, and with Io
// when the listing, an entry or a category folder cannot be read.
HandsResult<FolderPlan> plan_folder(int dir_fd, const std::filesystem::path& folder,
                                    const std::function<base::Timestamp()>& clock);

}  // namespace tavrix::hands
