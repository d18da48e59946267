// Folder organisation over folders whose entries have arbitrary names (file names are outside
// input: any bytes but "/" and NUL). Input: entries separated by NUL bytes, each a kind byte and
// a name: a file in the folder, a sub-folder, a file already in one of the category folders, or
// a broken link in the folder. The clock is fixed, so renamed targets meet often.
// - A preview changes nothing on disk, and an apply plans the same moves.
// - An apply that is refused (a category name taken by a file) changes nothing either.
// - Otherwise every file of the folder lies at its planned target with its own bytes, every
//   target lies directly in its category folder and is distinct on disk (and in the report,
//   unless replacement characters make two names read alike), files already in category
//   folders are untouched, sub-folders and hidden entries stay, nothing else is lost, and the
//   manifest lists exactly the report's moves.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/hands/device_hands.hpp"

namespace {

namespace fs = std::filesystem;
namespace hands = tavrix::hands;
namespace base = tavrix::base;

constexpr std::array<std::string_view, 9> kCategories{"Images",        "Documents", "Spreadsheets",
                                                      "Presentations", "Videos",    "Audio",
                                                      "Archives",      "Code",      "Other"};
constexpr std::size_t kMaxEntries = 24;
constexpr std::size_t kMaxName = 120;

// Every entry under a folder with its kind and bytes (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "dir";
    } else {
      tree[name] = "file " + base::read_text_file(entry.path()).value_or("?");
    }
  }
  return tree;
}

struct Fixture {
  tavrix::fuzz::ScratchDir scratch{"organize_names"};
  hands::DeviceHands hands{scratch.path() / "out", std::nullopt, {.clock = [] {
                             return base::Timestamp{std::chrono::milliseconds(7)};
                           }}};
};

std::string clean_name(std::string_view raw) {
  std::string name(raw.substr(0, kMaxName));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  f.scratch.clear();
  const fs::path folder = f.scratch.path() / "mess";
  fs::create_directories(folder);
  fs::create_directories(f.scratch.path() / "out");

  // Build the folder. Names already used are passed over.
  tavrix::fuzz::ByteReader input(data, size);
  std::map<std::string, std::string> files;     // name in the folder -> bytes
  std::map<std::string, std::string> existing;  // "Category/name" -> bytes
  for (std::size_t count = 0; !input.empty() && count < kMaxEntries; ++count) {
    const std::uint8_t kind = input.byte();
    std::string name = clean_name(input.until('\0'));
    const std::string bytes = "entry " + std::to_string(count);
    std::error_code ec;
    if (kind % 4 == 2) {
      const std::string_view category = kCategories[(kind / 4) % kCategories.size()];
      if (name.empty() || name == "." || name == "..") continue;
      if (fs::exists(fs::symlink_status(folder / category, ec)) &&
          !fs::is_directory(fs::symlink_status(folder / category, ec))) {
        continue;
      }
      fs::create_directories(folder / category, ec);
      const fs::path path = folder / category / name;
      if (ec || fs::exists(fs::symlink_status(path, ec))) continue;
      std::ofstream(path, std::ios::binary) << bytes;
      existing[std::string(category) + "/" + name] = bytes;
      continue;
    }
    if (name.empty() || name == "." || name == ".." ||
        fs::exists(fs::symlink_status(folder / name, ec))) {
      continue;
    }
    if (kind % 4 == 0) {
      std::ofstream(folder / name, std::ios::binary) << bytes;
      if (fs::exists(folder / name, ec)) files[name] = bytes;
    } else if (kind % 4 == 1) {
      fs::create_directory(folder / name, ec);
    } else {
      fs::create_symlink(f.scratch.path() / "nowhere", folder / name, ec);
    }
  }
  std::uint64_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  const auto before = snapshot(folder);

  auto preview = f.hands.organize_directory(folder.string(), hands::OrganizeMode::Preview);
  FUZZ_CHECK(snapshot(folder) == before);
  auto applied = f.hands.organize_directory(folder.string(), hands::OrganizeMode::Apply);
  if (!preview || !applied) {
    FUZZ_CHECK(!preview && !applied, "preview and apply disagree");
    FUZZ_CHECK(preview.error().message() == applied.error().message(), applied.error().message());
    FUZZ_CHECK(applied.error().kind() == hands::HandsErrorKind::InvalidPath,
               applied.error().message());
    FUZZ_CHECK(snapshot(folder) == before);
    FUZZ_CHECK(fs::is_empty(f.scratch.path() / "out"));
    return 0;
  }
  FUZZ_CHECK(applied->moves == preview->moves);
  FUZZ_CHECK(applied->files_scanned + applied->skipped == entries);
  FUZZ_CHECK(applied->undo_manifest.has_value() == !applied->moves.empty());

  // Every file moved, with its bytes, to a distinct target directly in its category folder. The
  // report shows names that are not UTF-8 with replacement characters, so two such targets may
  // read alike there; on disk they stay apart (the file count below).
  const auto after = snapshot(folder);
  std::set<std::string> targets;
  std::size_t moved_files = 0;
  for (const auto& move : applied->moves) {
    if (move.to.find("\uFFFD") == std::string::npos) {
      FUZZ_CHECK(targets.insert(move.to).second, move.to);
    }
    FUZZ_CHECK(fs::path(move.to).parent_path() == folder / move.category, move.to);
  }
  for (const auto& [name, bytes] : files) {
    if (name.starts_with('.')) {
      FUZZ_CHECK(after.at(name) == "file " + bytes, name);
      continue;
    }
    FUZZ_CHECK(!after.contains(name), name);
    bool found = false;
    for (const auto& move : applied->moves) {
      if (move.from != base::sanitize_utf8((folder / name).string())) continue;
      // Moves of names that read alike once replaced are told apart by their bytes.
      for (const auto& [path, value] : after) {
        if (value == "file " + bytes && base::sanitize_utf8((folder / path).string()) == move.to) {
          found = true;
        }
      }
    }
    FUZZ_CHECK(found, name);
    ++moved_files;
  }
  for (const auto& [path, bytes] : existing) FUZZ_CHECK(after.at(path) == "file " + bytes, path);
  std::size_t files_after = 0;
  for (const auto& [path, value] : after) files_after += value.starts_with("file ");
  FUZZ_CHECK(files_after == files.size() + existing.size());
  (void)moved_files;

  if (applied->undo_manifest) {
    const auto listed = base::parse_strict(base::read_text_file(*applied->undo_manifest).value());
    FUZZ_CHECK(listed && listed->is_array() && listed->size() == applied->moves.size());
    for (std::size_t i = 0; i < applied->moves.size(); ++i) {
      FUZZ_CHECK((*listed)[i].at("from") == applied->moves[i].from);
      FUZZ_CHECK((*listed)[i].at("to") == applied->moves[i].to);
    }
  }
  return 0;
}
