// Names for the files the page saves: never an existing file, never outside the folder.
#include "download_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop {
namespace {

TEST(DownloadNamesTest, NamesAreCleanedAndNumberedPastEveryTakenName) {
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
    for (const char* name : c.taken) std::ofstream(dir / name) << "kept";
    const auto path = numbered_download_path(dir.path(), c.suggested);
    ASSERT_TRUE(path) << c.suggested;
    EXPECT_EQ(*path, dir / c.expected) << c.suggested;
    for (const char* name : c.taken) {
      std::ifstream in(dir / name);
      std::string kept;
      in >> kept;
      EXPECT_EQ(kept, "kept") << name;
    }
  }
}

TEST(DownloadNamesTest, ALinkTakesItsNameEvenWhenItPointsNowhere) {
  tavrix::testing::TempDir dir;
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "export.json").c_str()), 0);
  EXPECT_EQ(numbered_download_path(dir.path(), "export.json"), dir / "export (1).json");
}

}  // namespace
}  // namespace tavrix::desktop
