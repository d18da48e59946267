// Which addresses count as the application's own page, and what it may capture.
#include "page_rules.hpp"

#include <gtest/gtest.h>

namespace tavrix::desktop {
namespace {

TEST(PageRulesTest, OnlyTheApplicationsOwnPageAndItsBlobsAreOwn) {
  const struct {
    const char* uri;
    bool page;
    bool blob;
  } cases[] = {
      {"tavrix://localhost/index.html", true, false},
      {"tavrix://localhost/", true, false},
      {"blob:tavrix://localhost/5f0c-4e1a", false, true},
      {"tavrix://localhost", false, false},
      {"tavrix://localhost.evil.example/index.html", false, false},
      {"tavrix://localhost@evil.example/index.html", false, false},
      {"tavrix://localhost:80/index.html", false, false},
      {"TAVRIX://localhost/index.html", false, false},
      {"blob:http://127.0.0.1:8080/5f0c", false, false},
      {"blob:tavrix://localhost.evil/5f0c", false, false},
      {"http://127.0.0.1:9/", false, false},
      {"about:blank", false, false},
      {"data:text/html,tavrix://localhost/", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_page(c.uri), c.page) << c.uri;
    EXPECT_EQ(is_own_blob(c.uri), c.blob) << c.uri;
  }
}

// Sound passes when audio is the one flag set and the page is the application's own. Audio with
// video or display is refused whole, not cut down to its audio part, and a request with no flag is
// refused too.
TEST(PageRulesTest, TheOwnPageMayCaptureSoundOnly) {
  const std::string_view own = "tavrix://localhost/index.html";
  const struct {
    std::string_view page;
    CaptureRequest request;
    bool allowed;
  } cases[] = {
      {own, {.audio = true}, true},
      {own, {.audio = true, .video = true}, false},
      {own, {.video = true}, false},
      {own, {.audio = true, .display = true}, false},
      {own, {.display = true}, false},
      {own, {}, false},
      {"http://127.0.0.1:9/", {.audio = true}, false},
      {"tavrix://localhost.evil/index.html", {.audio = true}, false},
      {"", {.audio = true}, false},
  };
  // Several rows share a page and differ in their flags alone, so the message prints the flags
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(allow_capture(c.page, c.request), c.allowed)
        << c.page << " audio " << c.request.audio << " video " << c.request.video << " display "
        << c.request.display;
  }
}

}  // namespace
}  // namespace tavrix::desktop
