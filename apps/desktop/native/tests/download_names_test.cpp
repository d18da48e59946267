// Names for the files the page saves: never an existing file, never outside the folder.
#include "download_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop {
namespace {

TEST(DownloadNamesTest, NamesAreCleanedAndNumberedPastEveryTakenName) {
  // Only the part after the last slash or backslash counts, leading dots and control characters
  // are dropped, and a name with nothing left becomes "download". So "a\nb\x7f\tc.txt" gives
  // "abc.txt", and "dir/" ends in an empty part.
  const struct {
    const char* suggested;
    std::vector<const char*> taken;
    const char* expected;
  } cases[] = {
      {"dovra-tavrix-memories-export.json", {}, "dovra-tavrix-memories-export.json"},
      {"dovra-tavrix-memories-export.json",
       {"dovra-tavrix-memories-export.json"},
       "dovra-tavrix-memories-export (1).json"},
      {"export.json", {"export.json", "export (1).json", "export (2).json"}, "export (3).json"},
      {"notes", {"notes"}, "notes (1)"},
      {"../../etc/passwd", {}, "passwd"},
      {"C:\\Users\\x\\report.md", {}, "report.md"},
      {".bashrc", {}, "bashrc"},
      {"..", {}, "download"},
      {"", {}, "download"},
      {"a\nb\x7f\tc.txt", {}, "abc.txt"},
      {"dir/", {}, "download"},
  };
  for (const auto& c : cases) {
    tavrix::testing::TempDir dir;
    // Each case has its own folder, so files taken in one case don't push up the number in the
    // next.
    for (const char* name : c.taken) std::ofstream(dir / name) << "kept";
    const auto path = numbered_download_path(dir.path(), c.suggested);
    ASSERT_TRUE(path) << c.suggested;
    EXPECT_EQ(*path, dir / c.expected) << c.suggested;
    // Reads the planted files back: choosing a name must leave their contents alone.
    for (const char* name : c.taken) {
      std::ifstream in(dir / name);
      std::string kept;
      in >> kept;
      EXPECT_EQ(kept, "kept") << name;
    }
  }
}

TEST(DownloadNamesTest, LongNamesAreShortenedToFitKeepingTheNumberAndExtension) {
  std::string wide;
  for (int i = 0; i < 79; ++i) wide += "報";
  // 18 bytes of ASCII and 79 characters of 3 bytes each.
  const std::string stem = "Quarterly reports " + wide;  // 255 bytes; with ".pdf" 259
  // A name may take 255 bytes. With ".pdf" the stem has 251: 18 + 77 * 3 = 249 fits, one more
  // character would make 252. With " (1)" as well it has 247, which leaves 76 characters and 246
  // bytes. The long extension isn't kept apart, so the number goes at the very end.
  const struct {
    const char* what;
    std::string suggested;
    std::string first;
    std::string second;
  } cases[] = {
      // Cutting the stem at 251 or 247 bytes would split a three-byte character: it goes whole.
      {"three-byte characters", stem + ".pdf", stem.substr(0, 249) + ".pdf",
       stem.substr(0, 246) + " (1).pdf"},
      {"ascii without an extension", std::string(300, 'a'), std::string(255, 'a'),
       std::string(251, 'a') + " (1)"},
      {"an extension too long to keep beside a number is part of the stem",
       "x." + std::string(300, 'b'), "x." + std::string(253, 'b'),
       "x." + std::string(249, 'b') + " (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrix::testing::TempDir dir;
    const auto first = numbered_download_path(dir.path(), c.suggested);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / c.first);
    // The file has to exist for the second call to find the name taken; creating it also shows
    // that the file system accepts a name of this length.
    std::ofstream(*first) << "saved";
    ASSERT_TRUE(std::filesystem::exists(*first));
    const auto second = numbered_download_path(dir.path(), c.suggested);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / c.second);
    std::ofstream(*second) << "saved";
    EXPECT_TRUE(std::filesystem::exists(*second));
  }
}

TEST(DownloadNamesTest, ALinkTakesItsNameEvenWhenItPointsNowhere) {
  tavrix::testing::TempDir dir;
  // A check that follows links would report this name as free, as the target is missing; saving
  // would then write through the link.
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "export.json").c_str()), 0);
  EXPECT_EQ(numbered_download_path(dir.path(), "export.json"), dir / "export (1).json");
}

}  // namespace
}  // namespace tavrix::desktop
