// The page's files as the programs carry them: compressed inside, served whole.
#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "page_files.hpp"

namespace tavrix::desktop {
namespace {

std::string source_file(const std::string& name) {
  std::ifstream in(std::string(TAVRIX_UI_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssetsTest, EachFileIsServedWholeWithItsType) {
  const struct {
    const char* path;
    const char* source;
    const char* type;
  } cases[] = {
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto asset = find_page_asset(c.path);
    ASSERT_TRUE(asset) << c.path;
    const std::string expected = source_file(c.source);
    ASSERT_FALSE(expected.empty()) << c.source;
    EXPECT_EQ(asset->body, expected) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
}

TEST(PageAssetsTest, OnlyThePagesOwnPathsAreFound) {
  for (const char* path : {"", "index.html", "/index.html/", "/INDEX.HTML", "/../ui/app.js",
                           "/app.js?x=1", "/favicon.ico", "/shell-standin.js"}) {
    EXPECT_FALSE(find_page_asset(path)) << path;
  }
}

TEST(PageAssetsTest, TheProgramKeepsTheFilesCompressed) {
  ASSERT_EQ(page_files().size(), 3U);
  for (const EmbeddedFile& file : page_files()) {
    EXPECT_EQ(file.stored, Stored::Brotli) << file.key;
    EXPECT_LT(file.data.size(), file.size / 2) << file.key;
  }
}

}  // namespace
}  // namespace tavrix::desktop
