#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_desktop_layer.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::hands {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  return base::read_text_file(path).value_or("(unreadable)");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CreateDocumentTest : public ::testing::Test {
 protected:
  fs::path out() const { return dir_ / "out"; }
  DeviceHands hands() const {
    return {out(), std::nullopt, {.desktop = std::make_shared<FakeDesktopLayer>()}};
  }
  testing::TempDir dir_;
};

TEST_F(CreateDocumentTest, NamesAndContents) {
  struct Case {
    std::string file_name;
    std::string title;
    std::string content;
    std::string written_as;
    std::string text;
  };
  const std::vector<Case> cases{
      {"../notes/today.md", "Today", "Buy milk", ".._notes_today.md", "# Today\n\nBuy milk\n"},
      {"plan.md", "Plan", "  # Plan\n- a", "plan.md", "  # Plan\n- a"},
      {"x.md", "T", "\u2003\n#x", "x.md", "\u2003\n#x"},  // Unicode white space before "#"
      {"", "Title", "", "tavrix_document.md", "# Title\n\n\n"},
      {"Résumé 2024 (v2).md", "R", "#", "Résumé_2024__v2_.md", "#"},
      {std::string("a\0b\\c:d.md", 10), "T", "x", "a_b_c_d.md", "# T\n\nx\n"},
  };
  for (const Case& c : cases) {
    auto outcome = hands().create_document(c.file_name, c.title, c.content);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const fs::path path = out() / c.written_as;
    EXPECT_EQ(read_all(path), c.text) << c.written_as;
    EXPECT_EQ(outcome->action, "create_document");
    EXPECT_EQ(outcome->summary, "Created document at '" + path.string() + "'.");
    EXPECT_EQ(outcome->artifacts, std::vector<std::string>{path.string()});
    EXPECT_EQ(outcome->data, base::Json({{"path", path.string()}, {"title", c.title}}));
    EXPECT_TRUE(outcome->success);
    EXPECT_TRUE(outcome->verified);
  }
  // Nothing but the documents themselves: no stray temporary file, nothing outside the folder.
  EXPECT_EQ(names_in(out()).size(), cases.size());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out"});
}

TEST_F(CreateDocumentTest, ReplacesAnExistingDocumentAndWritesIntoAGivenFolder) {
  ASSERT_TRUE(hands().create_document("a.md", "One", "first"));
  ASSERT_TRUE(hands().create_document("a.md", "Two", "second"));
  EXPECT_EQ(read_all(out() / "a.md"), "# Two\n\nsecond\n");

  const fs::path elsewhere = dir_ / "deep" / "er";
  auto outcome = hands().create_document("b.md", "B", "b", elsewhere);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(read_all(elsewhere / "b.md"), "# B\n\nb\n");
}

// A link at the document's name is replaced by the document; the file it pointed at is
// untouched, so a planted link cannot redirect the write.
TEST_F(CreateDocumentTest, LinkAtTheTargetIsReplacedNotFollowed) {
  fs::create_directories(out());
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, out() / "note.md");
  ASSERT_TRUE(hands().create_document("note.md", "N", "new"));
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(out() / "note.md"));
  EXPECT_EQ(read_all(out() / "note.md"), "# N\n\nnew\n");
}

TEST_F(CreateDocumentTest, UnwritableTargetsFailWithIo) {
  std::ofstream(dir_ / "plain-file") << "x";
  struct Case {
    std::string file_name;
    std::optional<fs::path> directory;
  };
  const std::vector<Case> cases{
      {".", std::nullopt},
      {"..", std::nullopt},
      {"doc.md", dir_ / "plain-file"},            // the folder is a file
      {"doc.md", dir_ / "plain-file" / "below"},  // a parent is a file
  };
  fs::create_directories(out() / "sub");
  for (const Case& c : cases) {
    auto outcome = hands().create_document(c.file_name, "T", "x", c.directory);
    ASSERT_FALSE(outcome) << c.file_name;
    EXPECT_EQ(outcome.error().kind(), HandsErrorKind::Io);
    EXPECT_TRUE(outcome.error().message().starts_with("I/O error: ")) << outcome.error().message();
  }
  // A folder at the cleaned name is not replaced either.
  auto onto_folder = hands().create_document("sub", "T", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), HandsErrorKind::Io);
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"sub"});
}

TEST_F(CreateDocumentTest, ConstructionMakesTheOutputFolder) {
  const DeviceHands made = hands();
  EXPECT_TRUE(fs::is_directory(out()));
  // A folder that cannot be made is no construction failure.
  std::ofstream(dir_ / "blocker") << "x";
  const DeviceHands blocked(dir_ / "blocker" / "out", std::nullopt,
                            {.desktop = std::make_shared<FakeDesktopLayer>()});
  EXPECT_EQ(blocked.output_dir(), dir_ / "blocker" / "out");
}

}  // namespace
}  // namespace tavrix::hands
