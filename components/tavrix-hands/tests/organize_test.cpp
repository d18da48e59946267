// Folder organisation on real folders in a temporary home, with a fixed clock and, where a
// step must fail or the folder must change half-way, a scripted file-system seam.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "fake_desktop_layer.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

// 2024-05-01 10:00:00.123 UTC; the milliseconds renamed files carry.
const base::Timestamp kNow{std::chrono::milliseconds(1714557600123)};
// This and the next constant are text forms of kNow and have to change with it: kMs goes into the
// names of renamed files, kStamp into the name of the undo manifest.
const std::string kMs = "1714557600123";
const std::string kStamp = "20240501_100000";

// One home folder for the whole process (the user's folders are read once per process), with
// no user-dirs.dirs, so Desktop and Downloads are the English names.
class HomeEnvironment : public ::testing::Environment {
 public:
  // googletest runs this before the first test, so HOME and XDG_CONFIG_HOME already point at the
  // temporary home when the user's folders are read for the first and last time.
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    fs::create_directories(home_->path() / "Desktop");
    fs::create_directories(home_->path() / "Downloads");
    fs::create_directories(home_->path() / ".config");
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / ".config").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

  // Reads the variable back, so tests need no pointer to the environment object. The answer is the
  // temporary home only after SetUp has run, so it must not be used in static initialisers.
  static fs::path home() { return std::getenv("HOME"); }

 private:
  // A pointer, so that the folder is made in SetUp and not while static objects are being
  // initialised.
  std::unique_ptr<testing::TempDir> home_;
};

// The variable exists to run the registration before main starts the tests. googletest takes
// ownership of the object and deletes it, so nothing here may do so.
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Makes missing parent folders, so a test can name "Images/photo.jpg" straight away, and replaces
// a file that exists. The stream is a temporary that closes at the end of its statement, so the
// bytes can be read as soon as this returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that is missing or cannot be read gives a marker text, so a comparison fails with a
// readable message instead of ending the test.
std::string read_all(const fs::path& path) {
  return base::read_text_file(path).value_or("(unreadable)");
}

// Everything under a folder: each entry's kind, its bytes or link target, and (for all but
// folders, whose times change as entries come and go) its modification time.
std::map<std::string, std::string> snapshot(const fs::path& root, bool folder_times = false) {
  // Keyed by the path relative to root, so two snapshots compare equal whatever order the
  // directory iterator used.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself. With stat, a link to a folder would be recorded as that
    // folder, and a broken link could not be described.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string name = entry.path().lexically_relative(root).string();
    const std::string time =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string() + " " + time;
    } else if (S_ISDIR(st.st_mode)) {
      // With folder_times even a file made and deleted again shows, because both steps change the
      // time of the folder that held it. Runs that do move files have to compare without it.
      tree[name] = "dir" + (folder_times ? " " + time : std::string());
    } else {
      tree[name] = "file " + read_all(entry.path()) + " " + time;
    }
  }
  return tree;
}

// The real file system, with hooks that run before a move or after a folder is made and may
// change the disk or answer with an error instead.
class ScriptedFolderOps final : public FolderOps {
 public:
  // Left empty, renames go straight through. An error returned here is passed to the caller and
  // the real rename is not tried; an empty error_code lets it go ahead.
  std::function<std::error_code(int, const std::string&)> before_rename;  // (call number, target)
  // Gets the name of the new folder, after the real call has succeeded.
  std::function<void(const std::string&)> after_make_dir;

  [[nodiscard]] std::error_code make_dir(int dir_fd, const std::string& name,
                                         mode_t mode) const override {
    std::error_code ec = system_folder_ops()->make_dir(dir_fd, name, mode);
    // Skipped when the folder could not be made, so a hook can count on the folder being on the
    // disk.
    if (!ec && after_make_dir) after_make_dir(name);
    return ec;
  }
  [[nodiscard]] std::error_code rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) const override {
    // Counted before the hook runs, so the first rename is call 1, and calls that the hook refuses
    // count too.
    ++renames;
    if (before_rename) {
      if (std::error_code ec = before_rename(renames, to)) return ec;
    }
    return system_folder_ops()->rename_no_replace(from_dir, from, to_dir, to);
  }

  // Mutable because the interface declares its operations const.
  mutable int renames = 0;
};

// googletest builds a new fixture for each test, so no test sees another's files in dir_. The
// folder to sort and the output folder lie side by side, so a manifest is never among the files
// being sorted. Neither is made here: write_file makes folder() on the way to its first file.
class OrganizeTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path folder() const { return dir_ / "mess"; }
  [[nodiscard]] fs::path out() const { return dir_ / "out"; }
  // The clock stands still, so generated names can be predicted. It also means that two applies in
  // one test get the same stamp, which is what forces a "_2" onto the second manifest.
  [[nodiscard]] DeviceHands hands(
      std::shared_ptr<const FolderOps> ops = system_folder_ops()) const {
    return {out(),
            std::nullopt,
            {.desktop = std::make_shared<FakeDesktopLayer>(),
             .folder_ops = std::move(ops),
             .clock = [] { return kNow; }}};
  }
  // Builds a new DeviceHands for each call, so a preview hands nothing to the apply after it
  // except the state of the disk.
  [[nodiscard]] HandsResult<OrganizeReport> organize(OrganizeMode mode) const {
    return hands().organize_directory(folder().string(), mode);
  }
  // Sorted because directory order is unspecified. The iterator throws if out() does not exist, so
  // a test calls this after it has built a DeviceHands.
  [[nodiscard]] std::vector<std::string> manifests() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
};

// The planned category of each file name, read from a report.
std::map<std::string, std::string> categories(const OrganizeReport& report) {
  // The file name alone is enough as a key, since the planned files come from one folder and
  // cannot share a name.
  std::map<std::string, std::string> by_name;
  for (const FileMovePlanItem& move : report.moves) {
    by_name[fs::path(move.from).filename()] = move.category;
  }
  return by_name;
}

TEST_F(OrganizeTest, PreviewPlansByExtensionAndChangesNothing) {
  // The last extension decides, whatever its case: archive.tar.gz goes by "gz" to Archives, while
  // x.tar.bz2 goes by "bz2" to Other. A name without a dot, or with nothing after it as in
  // "trailing.", is Other too.
  const std::map<std::string, std::string> expected{
      {"a.png", "Images"},
      {"b.JPG", "Images"},
      {"c.jpeg", "Images"},
      {"d.gif", "Images"},
      {"e.svg", "Images"},
      {"f.webp", "Images"},
      {"g.HEIC", "Images"},
      {"h.tiff", "Images"},
      {"i.md", "Documents"},
      {"j.pdf", "Documents"},
      {"k.doc", "Documents"},
      {"l.docx", "Documents"},
      {"m.txt", "Documents"},
      {"n.rtf", "Documents"},
      {"o.pages", "Documents"},
      {"p.xls", "Spreadsheets"},
      {"q.xlsx", "Spreadsheets"},
      {"r.csv", "Spreadsheets"},
      {"s.numbers", "Spreadsheets"},
      {"t.ppt", "Presentations"},
      {"u.pptx", "Presentations"},
      {"v.key", "Presentations"},
      {"w.mp4", "Videos"},
      {"x.mov", "Videos"},
      {"y.mkv", "Videos"},
      {"z.avi", "Videos"},
      {"a1.webm", "Videos"},
      {"a2.mp3", "Audio"},
      {"a3.wav", "Audio"},
      {"a4.aac", "Audio"},
      {"a5.m4a", "Audio"},
      {"a6.FLAC", "Audio"},
      {"archive.tar.gz", "Archives"},
      {"b1.7z", "Archives"},
      {"b2.zip", "Archives"},
      {"b3.tar", "Archives"},
      {"b4.rar", "Archives"},
      {"b5.dmg", "Archives"},
      {"b6.pkg", "Archives"},
      {"c1.c", "Code"},
      {"c2.rs", "Code"},
      {"c3.py", "Code"},
      {"c4.js", "Code"},
      {"c5.ts", "Code"},
      {"c6.kt", "Code"},
      {"c7.cpp", "Code"},
      {"c8.css", "Code"},
      {"c9.java", "Code"},
      {"d1.html", "Code"},
      {"d2.json", "Code"},
      {"d3.swift", "Code"},
      {"Makefile", "Other"},
      {"trailing.", "Other"},
      {"x.tar.bz2", "Other"},
      {"\u00c9T\u00c9.\u00c9", "Other"},
      {"broken-link.png", "Images"},
  };
  fs::create_directories(folder());
  for (const auto& [name, category] : expected) {
    if (name == "broken-link.png") {
      // The link's target does not exist, yet the link is planned like a file, by its own name.
      // Code that followed it to find out its type would drop it.
      fs::create_symlink(dir_ / "nowhere", folder() / name);
    } else {
      write_file(folder() / name, name);
    }
  }
  // Left alone: hidden entries, sub-folders (an existing category folder too) and a link to a
  // folder.
  write_file(folder() / ".hidden.png", "h");
  fs::create_directories(folder() / ".git");
  fs::create_directories(folder() / "Images");
  fs::create_directories(folder() / "projects");
  fs::create_directory_symlink(folder() / "projects", folder() / "projects-link");
  // Folder times are included because a preview may not even create something and remove it again.
  const auto before = snapshot(folder(), true);

  auto report = organize(OrganizeMode::Preview);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(categories(*report), expected);
  EXPECT_EQ(report->directory, folder().string());
  EXPECT_EQ(report->files_scanned, expected.size());
  // The five are .hidden.png, .git, Images, projects and projects-link. They are counted here and
  // left out of files_scanned.
  EXPECT_EQ(report->skipped, 5U);
  EXPECT_TRUE(report->dry_run);
  EXPECT_FALSE(report->undo_manifest);
  for (const FileMovePlanItem& move : report->moves) {
    const fs::path from = move.from;
    EXPECT_EQ(from.parent_path(), folder());
    // The name keeps its case, so b.JPG is planned as Images/b.JPG. The Images folder is empty, so
    // no target is taken and no file needs a new name.
    EXPECT_EQ(fs::path(move.to), folder() / move.category / from.filename());
  }
  EXPECT_EQ(snapshot(folder(), true), before);
  EXPECT_TRUE(manifests().empty());
}

// Apply plans what the preview planned, writes the manifest first, and the manifest is enough
// to put every file back.
TEST_F(OrganizeTest, ApplyMovesAsPreviewedAndTheManifestPutsItBack) {
  for (const char* name : {"photo.png", "notes.md", "song.mp3", "Makefile", "x.py", "y.PY"}) {
    write_file(folder() / name, std::string("bytes of ") + name);
  }
  // Code/x.py is taken before the run, so the new x.py must move under a generated name. The
  // folder also has to survive the undo below, as it was there first.
  fs::create_directories(folder() / "Code");
  write_file(folder() / "Code" / "x.py", "older x.py");
  // Folder times are left out, since moving files changes them. File times stay in, because a
  // rename keeps them and the undo has to bring back the same ones.
  const auto before = snapshot(folder());

  // The preview has to come first: the plan depends on what is on the disk, and after the apply
  // there would be nothing left to plan.
  auto preview = organize(OrganizeMode::Preview);
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(preview && applied) << (applied ? "" : applied.error().message());
  EXPECT_EQ(applied->moves, preview->moves);
  EXPECT_FALSE(applied->dry_run);
  const fs::path manifest = out() / ("organize_undo_" + kStamp + ".json");
  EXPECT_EQ(applied->undo_manifest, manifest.string());
  EXPECT_EQ(read_all(manifest), write_organize_undo_json(applied->moves));

  for (const FileMovePlanItem& move : applied->moves) {
    // symlink_status does not follow links, so a broken link left behind would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(move.from))) << move.from;
    EXPECT_EQ(read_all(move.to), "bytes of " + fs::path(move.from).filename().string());
  }
  EXPECT_EQ(read_all(folder() / "Code" / "x.py"), "older x.py");
  // The milliseconds go between stem and extension: x.py becomes x_1714557600123.py. y.PY meets no
  // file of its name and keeps it, capitals included.
  EXPECT_EQ(read_all(folder() / "Code" / ("x_" + kMs + ".py")), "bytes of x.py");
  EXPECT_EQ(read_all(folder() / "Code" / "y.PY"), "bytes of y.PY");

  // Undo from the manifest alone, then remove the category folders the run made.
  auto entries = base::parse_strict(read_all(manifest));
  ASSERT_TRUE(entries && entries->is_array());
  // Any order works, because the run emptied each "from" path and no two entries share one.
  for (const auto& entry : *entries) fs::rename(entry.at("to"), entry.at("from"));
  // fs::remove throws on a folder that is not empty, so this also shows that the undo left no file
  // behind in these four. Code is not listed because the run did not make it.
  for (const char* made : {"Images", "Documents", "Audio", "Other"}) fs::remove(folder() / made);
  EXPECT_EQ(snapshot(folder()), before);
}

// Fixes the manifest byte for byte: two spaces of indent, the keys in the order from, to,
// category, quotes escaped, and no newline at the end.
TEST_F(OrganizeTest, ManifestBytes) {
  write_file(folder() / "a \"b\".png", "x");
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string dir = folder().string();
  EXPECT_EQ(read_all(*applied->undo_manifest), "[\n  {\n    \"from\": \"" + dir +
                                                   "/a \\\"b\\\".png\",\n    \"to\": \"" + dir +
                                                   "/Images/a \\\"b\\\".png\",\n    \"category\": "
                                                   "\"Images\"\n  }\n]");
  EXPECT_EQ(write_organize_undo_json({}), "[]");
  EXPECT_EQ(write_organize_undo_json(
                {{"/d/\u00e9\n", "/d/Other/\u00e9\n", "Other"}, {"/d/b.c", "/d/Code/b.c", "Code"}}),
            "[\n  {\n    \"from\": \"/d/\u00e9\\n\",\n    \"to\": \"/d/Other/\u00e9\\n\",\n    "
            "\"category\": \"Other\"\n  },\n  {\n    \"from\": \"/d/b.c\",\n    \"to\": "
            "\"/d/Code/b.c\",\n    \"category\": \"Code\"\n  }\n]");
}

// .b.png has a known extension but is hidden, and that decides: it is skipped with .a and the
// folder sub, which makes three.
TEST_F(OrganizeTest, NothingToMoveWritesNoManifest) {
  write_file(folder() / ".a", "x");
  write_file(folder() / ".b.png", "x");
  fs::create_directories(folder() / "sub");
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->moves.empty());
  EXPECT_EQ(applied->files_scanned, 0U);
  EXPECT_EQ(applied->skipped, 3U);
  EXPECT_FALSE(applied->undo_manifest);
  EXPECT_TRUE(manifests().empty());
}

// Targets are unique against the disk and against the plan: files that would meet at one name
// (existing files, names differing in case, a name equal to a generated one) all survive.
TEST_F(OrganizeTest, TakenTargetsGetFreshNamesAndNothingIsLost) {
  const std::map<std::string, std::string> existing{
      {"Images/photo.JPG", "old upper"},
      {"Images/photo.jpg", "old lower"},
      {"Images/shot.png", "old shot"},
      {"Images/shot_" + kMs + ".png", "old generated"},
      {"Other/" + std::string("Makefile"), "old makefile"},
  };
  for (const auto& [name, bytes] : existing) write_file(folder() / name, bytes);
  // The last shot name is chosen to collide. shot.png finds both Images/shot.png and the first
  // generated name taken, so its next choice is the name that shot_{ms}_2.png would keep when
  // moved.
  const std::vector<std::string> moving{"photo.JPG", "photo.jpg", "shot.png",
                                        "shot_" + kMs + "_2.png", "Makefile"};
  for (const std::string& name : moving) write_file(folder() / name, "new " + name);

  auto preview = organize(OrganizeMode::Preview);
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(preview && applied) << (applied ? "" : applied.error().message());
  // The clock and the disk are the same for both runs, so generated names must agree too, not just
  // categories.
  EXPECT_EQ(applied->moves, preview->moves);

  std::set<std::string> targets;
  for (const FileMovePlanItem& move : applied->moves) {
    targets.insert(move.to);
    // The bytes name the file they came from, so this shows that each file reached its own planned
    // target and not that of a file it collided with.
    EXPECT_EQ(read_all(move.to), "new " + fs::path(move.from).filename().string()) << move.to;
  }
  // A set drops duplicates, so the sizes differ if two files were sent to one path.
  EXPECT_EQ(targets.size(), moving.size());
  for (const auto& [name, bytes] : existing) EXPECT_EQ(read_all(folder() / name), bytes) << name;
  // Every file that was there is there once: five old, five new.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, existing.size() + moving.size());
  // Without an extension the milliseconds go at the very end.
  EXPECT_TRUE(targets.contains((folder() / "Other" / ("Makefile_" + kMs)).string()));
  // Two files want this name. The test leaves open which of them gets it; it must be used, and the
  // distinct targets above show that the other file went elsewhere.
  EXPECT_TRUE(targets.contains((folder() / "Images" / ("shot_" + kMs + "_2.png")).string()));
  // photo.JPG and photo.jpg both become photo_{ms}.jpg first: one of them gets "_2".
  EXPECT_TRUE(targets.contains((folder() / "Images" / ("photo_" + kMs + ".jpg")).string()));
  EXPECT_TRUE(targets.contains((folder() / "Images" / ("photo_" + kMs + "_2.jpg")).string()));
}

// Both picture names fit as they are, with 253 and 254 bytes against a limit of 255. It is the
// added "_{ms}" that makes them too long, so the trouble starts only once a target is taken.
// notes.txt shows that the rest of the plan is not lost over it.
TEST_F(OrganizeTest, RenamesTooLongForTheFileSystemAreShortenedAndThePlanGoesOn) {
  std::string wide;  // 249 bytes of three-byte characters
  for (int i = 0; i < 83; ++i) wide += "報";
  // Both names are taken in Images; "{stem}_{ms}.png" would be 267 and 268 bytes long.
  const std::vector<std::string> moving{wide + ".png", wide + "x.png", "notes.txt"};
  for (const std::string& name : moving) {
    write_file(folder() / name, "new " + name);
    if (name.ends_with(".png")) write_file(folder() / "Images" / name, "old " + name);
  }

  auto preview = organize(OrganizeMode::Preview);
  ASSERT_TRUE(preview) << preview.error().message();
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->moves, preview->moves);

  // The stems lose whole characters from their ends until the name fits in 255 bytes; the second
  // gets the number after the milliseconds.
  std::string kept_79;
  std::string kept_78;
  // 79 characters are 237 bytes, and "_", 13 digits and ".png" add 18, which is exactly 255. The
  // second stem would be cut to the same 79, so it needs "_2" as well; 237 + 20 is 257, so one
  // more character goes and 78 give 234 + 20 = 254.
  for (int i = 0; i < 79; ++i) kept_79 += "報";
  for (int i = 0; i < 78; ++i) kept_78 += "報";
  const std::map<std::string, std::string> expected{
      {wide + ".png", (folder() / "Images" / (kept_79 + "_" + kMs + ".png")).string()},
      {wide + "x.png", (folder() / "Images" / (kept_78 + "_" + kMs + "_2.png")).string()},
      {"notes.txt", (folder() / "Documents" / "notes.txt").string()},
  };
  std::map<std::string, std::string> targets;
  for (const FileMovePlanItem& move : applied->moves) {
    targets[fs::path(move.from).filename()] = move.to;
    // size() counts bytes, which is also how the file system measures a name. Counted in
    // characters, these names would look far shorter than they are.
    EXPECT_LE(fs::path(move.to).filename().string().size(), 255U) << move.to;
    EXPECT_EQ(read_all(move.to), "new " + fs::path(move.from).filename().string()) << move.to;
  }
  EXPECT_EQ(targets, expected);
  for (const std::string& name : moving) {
    if (name.ends_with(".png")) {
      EXPECT_EQ(read_all(folder() / "Images" / name), "old " + name);
    }
  }
}

TEST_F(OrganizeTest, RefusedFolders) {
  write_file(dir_ / "file.txt", "x");
  const std::string home = HomeEnvironment::home().string();
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string absolute =
      "Invalid path or argument: Folder must be an absolute path without '..': ";
  const std::string missing = "Invalid path or argument: Directory does not exist: ";
  // The messages show how far each text was processed. "~/" is expanded to the home folder but
  // ".." is not resolved, and "~" alone stays as it is. A file gets the same answer as a missing
  // folder. The NUL case gives its length, 4 + 1 + 4 = 9, because a string built from the bare
  // literal would end at "/tmp".
  const std::vector<Case> cases{
      {"", absolute},
      {"..", absolute + ".."},
      {"relative/dir", absolute + "relative/dir"},
      {"~", absolute + "~"},
      {"~/Desktop/../..", absolute + home + "/Desktop/../.."},
      {(dir_ / "mess" / ".." / "..").string(), absolute + (dir_ / "mess/../..").string()},
      {(dir_ / "nowhere").string(), missing + (dir_ / "nowhere").string()},
      {(dir_ / "file.txt").string(), missing + (dir_ / "file.txt").string()},
      {std::string("/tmp\0/etc", 9), "Invalid path or argument: Folder holds a NUL character"},
  };
  for (const Case& c : cases) {
    // Both modes must refuse alike, so a preview never promises what an apply would reject.
    for (const OrganizeMode mode : {OrganizeMode::Preview, OrganizeMode::Apply}) {
      auto result = hands().organize_directory(c.text, mode);
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().kind(), HandsErrorKind::InvalidPath);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  EXPECT_TRUE(manifests().empty());
}

TEST_F(OrganizeTest, UserFolderWords) {
  // This goes into the home shared by the whole process and stays there, so a later test that
  // looks at Downloads will find setup.zip as well.
  write_file(HomeEnvironment::home() / "Downloads" / "setup.zip", "z");
  // The second text shows that the word is matched without its surrounding spaces and regardless
  // of case. Both forms must report the same absolute folder.
  for (const char* text : {"~/Downloads", " downloads "}) {
    auto report = hands().organize_directory(text, OrganizeMode::Preview);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->directory, (HomeEnvironment::home() / "Downloads").string());
    EXPECT_EQ(categories(*report), (std::map<std::string, std::string>{{"setup.zip", "Archives"}}));
  }
}

// A category folder that is a link (to a folder outside) or a file is refused before the
// manifest is written, in preview and apply alike; a link for a category no file needs is
// left as it is.
TEST_F(OrganizeTest, CategoryThatIsNotAPlainFolderIsRefused) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "kept.txt", "kept");
  write_file(folder() / "photo.png", "p");
  fs::create_directory_symlink(outside, folder() / "Videos");
  // Made up front because the snapshots below cover the whole of dir_. Building a DeviceHands
  // could otherwise add this folder and look like a change.
  fs::create_directories(out());
  for (const bool as_link : {true, false}) {
    // Removes the link and not the folder it leads to. On the first pass there is nothing to
    // remove, which is not an error.
    fs::remove(folder() / "Images");
    if (as_link) {
      fs::create_directory_symlink(outside, folder() / "Images");
    } else {
      write_file(folder() / "Images", "a file");
    }
    const auto before = snapshot(dir_.path());
    for (const OrganizeMode mode : {OrganizeMode::Preview, OrganizeMode::Apply}) {
      auto result = organize(mode);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "Invalid path or argument: Category folder is not a plain folder: " +
                    (folder() / "Images").string());
    }
    // The snapshot takes in out() and outside as well, so this one check rules out a manifest, a
    // moved file and anything written through the link.
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  // With Images out of the way the same folder can be organised, although Videos is still a link:
  // no file here is a video.
  fs::remove(folder() / "Images");
  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(read_all(folder() / "Images" / "photo.png"), "p");
  // The one entry is kept.txt.
  EXPECT_EQ(snapshot(outside).size(), 1U);
}

// A name that is not valid UTF-8 keeps its bytes as long as its target is free, as raw does. When
// a new name is needed, the unreadable stem gives way to "file", so the taken caf\xe9.png becomes
// file_1714557600123.png.
TEST_F(OrganizeTest, NamesThatAreNotUtf8MoveByTheirBytes) {
  const std::string cafe = "caf\xe9.png";
  const std::string raw = "\xff\xfe";
  write_file(folder() / cafe, "latin-1");
  write_file(folder() / raw, "raw");
  write_file(folder() / "Images" / cafe, "already there");

  auto applied = organize(OrganizeMode::Apply);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(read_all(folder() / "Images" / cafe), "already there");
  EXPECT_EQ(read_all(folder() / "Images" / ("file_" + kMs + ".png")), "latin-1");
  EXPECT_EQ(read_all(folder() / "Other" / raw), "raw");
  std::set<std::pair<std::string, std::string>> texts;
  for (const FileMovePlanItem& move : applied->moves) texts.emplace(move.from, move.to);
  const std::string dir = folder().string();
  // In the report each invalid byte turns into U+FFFD, one for \xe9 and two for \xff\xfe. These
  // texts are therefore not the real paths, which is why the files above are looked up by their
  // raw bytes.
  EXPECT_EQ(texts, (std::set<std::pair<std::string, std::string>>{
                       {dir + "/caf\ufffd.png", dir + "/Images/file_" + kMs + ".png"},
                       {dir + "/\ufffd\ufffd", dir + "/Other/\ufffd\ufffd"}}));
}

TEST_F(OrganizeTest, EachApplyKeepsItsOwnManifest) {
  write_file(folder() / "one.png", "1");
  auto first = organize(OrganizeMode::Apply);
  write_file(folder() / "two.png", "2");
  auto second = organize(OrganizeMode::Apply);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(manifests(), (std::vector<std::string>{"organize_undo_" + kStamp + ".json",
                                                   "organize_undo_" + kStamp + "_2.json"}));
  // Read after the second run, so this also shows that the first manifest was not overwritten or
  // added to.
  EXPECT_EQ(read_all(*first->undo_manifest), write_organize_undo_json(first->moves));
  EXPECT_EQ(read_all(*second->undo_manifest), write_organize_undo_json(second->moves));
  EXPECT_NE(first->undo_manifest, second->undo_manifest);
}

TEST_F(OrganizeTest, ManifestThatCannotBeWrittenMovesNothing) {
  write_file(folder() / "one.png", "1");
  // Built while the output folder can still be set up. Removing the folder afterwards leaves the
  // run with nowhere to write its manifest.
  const DeviceHands without_output = hands();
  fs::remove_all(out());
  const auto before = snapshot(folder(), true);
  auto applied = without_output.organize_directory(folder().string(), OrganizeMode::Apply);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), HandsErrorKind::Io);
  // Folder times are compared too, so not even an empty category folder may have been made before
  // the manifest failed.
  EXPECT_EQ(snapshot(folder(), true), before);
}

// Failures and changes half-way through a run: the run stops with Io naming the manifest, the
// moves made before stay made, and nothing is replaced or sent outside the folder.
TEST_F(OrganizeTest, FailuresHalfWay) {
  for (const char* name : {"a.png", "b.png", "c.png"}) write_file(folder() / name, name);
  auto ops = std::make_shared<ScriptedFolderOps>();
  const std::string manifest = (out() / ("organize_undo_" + kStamp + ".json")).string();

  // The second move fails.
  ops->before_rename = [](int call, const std::string&) {
    // Call 1 goes through and call 2 reports an I/O error without touching the disk. The run must
    // stop there and not go on to the third file.
    return call == 2 ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  auto failed = hands(ops).organize_directory(folder().string(), OrganizeMode::Apply);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HandsErrorKind::Io);
  EXPECT_EQ(failed.error().message(),
            "I/O error: Input/output error (os error 5) (undo manifest: " + manifest + ")");
  // Counts what arrived without saying which file it was, so the test does not depend on the order
  // of the plan.
  std::size_t moved = 0;
  for (const auto& entry : fs::directory_iterator(folder() / "Images")) {
    EXPECT_EQ(read_all(entry.path()), entry.path().filename().string());
    ++moved;
  }
  EXPECT_EQ(moved, 1U);
  auto listed = base::parse_strict(read_all(manifest));
  ASSERT_TRUE(listed);
  // All three moves are listed although one was made, because the manifest is written before the
  // first move. An undo after a failed run has to expect entries whose file never left.
  EXPECT_EQ(listed->size(), 3U);
}

TEST_F(OrganizeTest, AFileAppearingAtTheTargetIsNeverReplaced) {
  write_file(folder() / "a.png", "mine");
  auto ops = std::make_shared<ScriptedFolderOps>();
  // Runs after the plan was made and just before the real rename, the moment when a check made
  // earlier no longer helps. The hook gets the bare name, so the category folder is added here.
  ops->before_rename = [&](int, const std::string& target) {
    write_file(folder() / "Images" / target, "someone else's");
    return std::error_code();
  };
  auto failed = hands(ops).organize_directory(folder().string(), OrganizeMode::Apply);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HandsErrorKind::Io);
  // Error 17 is EEXIST, from a rename that refuses a taken target. A plain rename would succeed
  // here and wipe out the other file.
  EXPECT_EQ(failed.error().message(), "I/O error: File exists (os error 17) (undo manifest: " +
                                          (out() / ("organize_undo_" + kStamp + ".json")).string() +
                                          ")");
  EXPECT_EQ(read_all(folder() / "Images" / "a.png"), "someone else's");
  EXPECT_EQ(read_all(folder() / "a.png"), "mine");
}

// A category folder swapped for a link to an outside folder after it was checked (an existing
// one before the first move, a new one right after it was made) receives nothing through the
// link.
TEST_F(OrganizeTest, CategorySwappedForALinkSendsNothingOutside) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // Moves the checked folder aside and puts a link in its place under the same name, so code that
  // looks the category up by path again would land in outside.
  auto swap = [&](const std::string& category) {
    fs::rename(folder() / category, folder() / (category + ".old"));
    fs::create_directory_symlink(outside, folder() / category);
  };

  write_file(folder() / "a.png", "a");
  fs::create_directories(folder() / "Images");
  auto ops = std::make_shared<ScriptedFolderOps>();
  ops->before_rename = [&](int call, const std::string&) {
    if (call == 1) swap("Images");
    return std::error_code();
  };
  // The apply succeeds: the rename is given an open folder and not a path, so a.png follows the
  // original folder, which is now called Images.old.
  auto applied = hands(ops).organize_directory(folder().string(), OrganizeMode::Apply);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(read_all(folder() / "Images.old" / "a.png"), "a");
  EXPECT_TRUE(fs::is_empty(outside));

  // An audio file needs a category that does not exist yet, so this run has to make a folder. No
  // picture is left to move, so the Images link from the first half does not stop it.
  write_file(folder() / "b.mp3", "b");
  ops = std::make_shared<ScriptedFolderOps>();
  // The swap happens as soon as Audio is made, before anything is moved into it. The run has to
  // fail with ENOTDIR, error 20, instead of following the link.
  ops->after_make_dir = swap;
  auto refused = hands(ops).organize_directory(folder().string(), OrganizeMode::Apply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HandsErrorKind::Io);
  // The first half already used this stamp for its own manifest, so the failing run names the one
  // ending in "_2".
  EXPECT_EQ(refused.error().message(),
            "I/O error: Not a directory (os error 20) (undo manifest: " +
                (out() / ("organize_undo_" + kStamp + "_2.json")).string() + ")");
  EXPECT_EQ(read_all(folder() / "b.mp3"), "b");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace tavrix::hands
