#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "new_files.hpp"
#include "organize_plan.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/hands/user_paths.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) {
  return base::sanitize_utf8(path.string());
}

bool has_parent_step(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Makes the planned moves inside the folder open at `dir_fd`. Category folders found by the
// scan are used through the descriptors it opened; new ones are made and opened here without
// following a link, so a folder swapped for a link meanwhile never receives a file.
class Mover {
 public:
  Mover(int dir_fd, FolderPlan& plan, const FolderOps& ops)
      : dir_fd_(dir_fd), plan_(plan), ops_(ops) {}

  // The first failure's text, or nothing when every move was made.
  std::optional<std::string> move_all() {
    for (const PlannedMove& move : plan_.moves) {
      auto category_fd = category_folder(move.category);
      if (!category_fd) return category_fd.error();
      if (std::error_code ec =
              ops_.rename_no_replace(dir_fd_, move.name, *category_fd, move.target)) {
        return base::os_error_text(ec);
      }
    }
    return std::nullopt;
  }

 private:
  std::expected<int, std::string> category_folder(const std::string& category) {
    if (auto it = plan_.category_fds.find(category); it != plan_.category_fds.end()) {
      return it->second.get();
    }
    if (std::error_code ec = ops_.make_dir(dir_fd_, category, 0777);
        ec && ec != std::errc::file_exists) {
      return std::unexpected(base::os_error_text(ec));
    }
    base::UniqueFd fd(
        ::openat(dir_fd_, category.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(base::os_error_text(errno));
    const int raw = fd.get();
    plan_.category_fds.emplace(category, std::move(fd));
    return raw;
  }

  int dir_fd_;
  FolderPlan& plan_;
  const FolderOps& ops_;
};

}  // namespace

std::string write_organize_undo_json(const std::vector<FileMovePlanItem>& moves) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const FileMovePlanItem& move : moves) {
    base::OrderedJson item = base::OrderedJson::object();
    item["from"] = move.from;
    item["to"] = move.to;
    item["category"] = move.category;
    list.push_back(std::move(item));
  }
  return base::dump_pretty(list, 2);
}

HandsResult<OrganizeReport> DeviceHands::organize_directory(std::string_view text,
                                                            OrganizeMode mode) const {
  // Paths are C strings below: a NUL would cut the folder short.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(HandsError::invalid_path("Folder holds a NUL character"));
  }
  const fs::path folder = expand_user_path(text);
  // The folder comes from plan text: it must name one place, without climbing out of a folder
  // that a trust rule names.
  if (!folder.is_absolute() || has_parent_step(folder)) {
    return std::unexpected(
        HandsError::invalid_path("Folder must be an absolute path without '..': " + shown(folder)));
  }
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) {
      return std::unexpected(
          HandsError::invalid_path("Directory does not exist: " + shown(folder)));
    }
    return std::unexpected(HandsError::io(base::os_error_text(code)));
  }

  auto planned = plan_folder(dir.get(), folder, options_.clock);
  if (!planned) return std::unexpected(std::move(planned).error());
  FolderPlan& plan = *planned;

  OrganizeReport report;
  report.directory = shown(folder);
  for (const PlannedMove& move : plan.moves) {
    report.moves.push_back(
        {shown(folder / move.name), shown(folder / move.category / move.target), move.category});
  }
  report.files_scanned = plan.moves.size();
  report.skipped = plan.skipped;
  report.dry_run = mode == OrganizeMode::Preview;
  if (report.dry_run || plan.moves.empty()) return report;

  // Every run keeps its own manifest, on disk before the first file moves.
  auto manifest =
      write_new_file(output_dir_, "organize_undo_" + base::format_file_stamp(options_.clock()),
                     ".json", write_organize_undo_json(report.moves));
  if (!manifest) return std::unexpected(std::move(manifest).error());
  report.undo_manifest = shown(*manifest);

  if (auto failed = Mover(dir.get(), plan, *options_.folder_ops).move_all()) {
    return std::unexpected(
        HandsError::io(*failed + " (undo manifest: " + *report.undo_manifest + ")"));
  }
  return report;
}

}  // namespace tavrix::hands
