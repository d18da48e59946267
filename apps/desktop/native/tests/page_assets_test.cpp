// The page's files as the programs carry them: compressed inside, served whole.
#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "page_files.hpp"

namespace tavrix::desktop {
namespace {

// Binary mode keeps every byte as it is. A file that can't be opened gives an empty string, which
// is why the caller checks for one.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(TAVRIX_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the files in the page's source folder: the page is every one of them.
std::set<std::string> source_names() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(TAVRIX_UI_DIR)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(PageAssetsTest, EachFileIsServedWholeWithItsType) {
  const struct {
    const char* suffix;
    const char* type;
  } types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},  // a module runs only with a script's type
      {".css", "text/css; charset=utf-8"},
  };
  // "/" is no file of its own: it must serve the same bytes as "/index.html".
  std::set<std::string> paths = {"/"};
  for (const std::string& name : source_names()) paths.insert("/" + name);
  for (const std::string& path : paths) {
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    const auto asset = find_page_asset(path);
    ASSERT_TRUE(asset) << path << " is not carried by the program";
    const std::string expected = source_file(name);
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(asset->body, expected) << path;
    const char* type = nullptr;
    // A file whose suffix isn't in the table leaves type null and fails below, so a new kind of
    // file in the folder needs a row here.
    for (const auto& t : types) {
      if (name.ends_with(t.suffix)) type = t.type;
    }
    ASSERT_NE(type, nullptr) << name << ": a file the page cannot use";
    EXPECT_EQ(asset->content_type, type) << path;
  }
  // Guards against a loop that passes because the folder was almost empty.
  EXPECT_GT(paths.size(), 4U);  // "/", index.html, style.css, app.js and its modules
}

TEST(PageAssetsTest, OnlyThePagesOwnPathsAreFound) {
  // Paths match exactly: a query, another case, a trailing slash or a missing leading slash finds
  // nothing, and dots are not resolved.
  for (const char* path :
       {"", "index.html", "/index.html/", "/INDEX.HTML", "/../ui/app.js", "/app.js?x=1",
        "/favicon.ico", "/shell-standin.js", "models.js", "/ui/models.js", "/models.js/"}) {
    EXPECT_FALSE(find_page_asset(path)) << path;
  }
}

TEST(PageAssetsTest, TheProgramKeepsTheFilesCompressed) {
  // The count is of files, so "/" has no entry of its own.
  ASSERT_EQ(page_files().size(), source_names().size());
  for (const EmbeddedFile& file : page_files()) {
    EXPECT_EQ(file.stored, Stored::Brotli) << file.key;
    // Stored data must be under half the file's size: 1000 bytes have to shrink to 499 or fewer.
    EXPECT_LT(file.data.size(), file.size / 2) << file.key;
  }
}

}  // namespace
}  // namespace tavrix::desktop
