#include "organize_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

struct CategoryRow {
  std::string_view category;
  std::array<std::string_view, 12> extensions;
};

constexpr auto kCategories = std::to_array<CategoryRow>({
    {"Images", {"png", "jpg", "jpeg", "gif", "svg", "webp", "heic", "tiff"}},
    {"Documents", {"md", "pdf", "doc", "docx", "txt", "rtf", "pages"}},
    {"Spreadsheets", {"xls", "xlsx", "csv", "numbers"}},
    {"Presentations", {"ppt", "pptx", "key"}},
    {"Videos", {"mp4", "mov", "mkv", "avi", "webm"}},
    {"Audio", {"mp3", "wav", "aac", "m4a", "flac"}},
    {"Archives", {"gz", "7z", "zip", "tar", "rar", "dmg", "pkg"}},
    {"Code", {"c", "rs", "py", "js", "ts", "kt", "cpp", "css", "java", "html", "json", "swift"}},
});

// A name's stem and extension: split at the last dot, unless that dot is the first character.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string shown(const fs::path& path) {
  return base::sanitize_utf8(path.string());
}

HandsError io_error(int code) {
  return HandsError::io(base::os_error_text(code));
}

// Builds the plan entry by entry; owns the set of targets already given out.
class Planner {
 public:
  Planner(int dir_fd, const fs::path& folder, const std::function<base::Timestamp()>& clock)
      : dir_fd_(dir_fd), folder_(folder), clock_(clock) {}

  HandsResult<void> add_entry(std::string name) {
    if (name.starts_with('.')) {
      ++plan_.skipped;
      return {};
    }
    if (is_folder(name)) {
      ++plan_.skipped;
      return {};
    }
    const NameParts parts = split_name(name);
    std::optional<std::string> lower_extension;
    if (parts.extension && base::is_valid_utf8(*parts.extension)) {
      lower_extension = base::to_lower_full(*parts.extension);
    }
    const std::string category(category_for_extension(lower_extension));
    auto category_fd = category_folder(category);
    if (!category_fd) return std::unexpected(std::move(category_fd).error());

    std::string target = name;
    auto taken = is_taken(*category_fd, category, target);
    if (!taken) return std::unexpected(std::move(taken).error());
    if (*taken) {
      // "{stem}_{ms}.{ext}", then "{stem}_{ms}_2.{ext}" and on; a stem too long for the file
      // system's name limit is shortened on a character boundary, the rest kept whole.
      const std::string_view stem = base::is_valid_utf8(parts.stem) ? parts.stem : "file";
      const std::string millis = "_" + std::to_string(base::unix_millis(clock_()));
      const std::string suffix = lower_extension ? "." + *lower_extension : "";
      target = base::fit_name(stem, millis + suffix);
      for (int number = 2;; ++number) {
        taken = is_taken(*category_fd, category, target);
        if (!taken) return std::unexpected(std::move(taken).error());
        if (!*taken) break;
        target = base::fit_name(
            stem, std::string(millis).append("_").append(std::to_string(number)).append(suffix));
      }
    }
    given_out_.emplace(category, target);
    plan_.moves.push_back({std::move(name), category, std::move(target)});
    return {};
  }

  FolderPlan take() { return std::move(plan_); }

 private:
  // A folder, or a link to one, is left alone; an entry whose kind cannot be told (a broken
  // link) counts as a file.
  [[nodiscard]] bool is_folder(const std::string& name) const {
    struct stat st {};
    return ::fstatat(dir_fd_, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  // The category folder's descriptor, -1 when it does not exist yet. A link or a non-folder at
  // its name is refused: moves must not leave the organised folder.
  HandsResult<int> category_folder(const std::string& category) {
    if (auto it = plan_.category_fds.find(category); it != plan_.category_fds.end()) {
      return it->second.get();
    }
    if (missing_categories_.contains(category)) return -1;
    base::UniqueFd fd(
        ::openat(dir_fd_, category.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int code = errno;
      if (code == ENOENT) {
        missing_categories_.insert(category);
        return -1;
      }
      if (code == ELOOP || code == ENOTDIR) {
        return std::unexpected(HandsError::invalid_path("Category folder is not a plain folder: " +
                                                        shown(folder_ / category)));
      }
      return std::unexpected(io_error(code));
    }
    const int raw = fd.get();
    plan_.category_fds.emplace(category, std::move(fd));
    return raw;
  }

  HandsResult<bool> is_taken(int category_fd, const std::string& category,
                             const std::string& target) const {
    if (given_out_.contains({category, target})) return true;
    if (category_fd < 0) return false;
    struct stat st {};
    if (::fstatat(category_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(io_error(errno));
  }

  int dir_fd_;
  const fs::path& folder_;
  const std::function<base::Timestamp()>& clock_;
  FolderPlan plan_;
  std::set<std::string> missing_categories_;
  std::set<std::pair<std::string, std::string>> given_out_;  // (category, target)
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string_view category_for_extension(std::optional<std::string_view> lower_extension) {
  if (lower_extension) {
    for (const CategoryRow& row : kCategories) {
      for (const std::string_view extension : row.extensions) {
        if (!extension.empty() && extension == *lower_extension) return row.category;
      }
    }
  }
  return "Other";
}

HandsResult<FolderPlan> plan_folder(int dir_fd, const fs::path& folder,
                                    const std::function<base::Timestamp()>& clock) {
  // The listing gets a descriptor of its own (fdopendir takes it over).
  base::UniqueFd list_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!list_fd.valid()) return std::unexpected(io_error(errno));
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(list_fd.get()));
  if (!listing) return std::unexpected(io_error(errno));
  list_fd.release();

  Planner planner(dir_fd, folder, clock);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (auto added = planner.add_entry(std::string(name)); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  return planner.take();
}

}  // namespace tavrix::hands
