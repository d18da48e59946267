// The start-up's configuration: what it holds, and how a failure to build it ends the process.
#include "startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "app_context.hpp"

namespace tavrix::desktop {
namespace {

// Checks the context the start-up builds and the thread it is built on. One test calls
// build_app_context directly and compares it with literal values, another feeds strings to the
// version parser, and the last two hand their own callable to build_context_on_thread: one returns
// a context, the other throws. A changed setting needs its literal changed here too.
TEST(AppContextTest, HoldsTheIdentityTheMainWindowAndThePage) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.identity.product_name, "DOVRA TAVRIX");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.identity.identifier, "com.brimvale.vediravadev");
  EXPECT_EQ(context.identity.package_name, "tavrix-desktop");

  ASSERT_EQ(context.windows.size(), 1U);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "DOVRA TAVRIX — Davuv Intelligence");
  // Bytes, not characters: the dash takes three in UTF-8, so 33 characters make 35.
  // kMainWindowTitle, at 38 bytes, is therefore a different string.
  EXPECT_EQ(main->title.size(), 35U);
  EXPECT_EQ(std::string(kMainWindowTitle).size(), 38U);
  EXPECT_EQ((std::array{main->width, main->height, main->min_width, main->min_height}),
            (std::array{1340, 860, 390, 640}));
  EXPECT_EQ((std::array{main->background.red, main->background.green, main->background.blue,
                        main->background.alpha}),
            (std::array<std::uint8_t, 4>{3, 5, 8, 255}));
  EXPECT_EQ(context.window("other"), nullptr);

  EXPECT_EQ(context.content_security_policy,
            "default-src 'self' 'unsafe-inline' blob: data:; media-src 'self' blob: data:; "
            "connect-src 'self' http://127.0.0.1:* tavrix: tavrix://localhost");
  // The page: every file of its folder (the document, its style, app.js and its modules).
  const auto folder = std::filesystem::directory_iterator(TAVRIX_UI_DIR);
  // Counts the folder's direct entries at run time, so a page file added without reaching the
  // assets fails here.
  EXPECT_EQ(context.assets.size(),
            static_cast<std::size_t>(std::distance(folder, std::filesystem::directory_iterator())));
  // The window icon is the 32 × 32 PNG.
  const auto& png = context.window_icon_png;
  // Ends the test before the reads below, which go as far as byte 23.
  ASSERT_GT(png.size(), 24U);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // Width and height follow the 8-byte signature and the first chunk's 4-byte length and 4-byte
  // type, hence byte 16; both are big-endian.
  EXPECT_EQ((std::array{png[16], png[17], png[18], png[19], png[20], png[21], png[22], png[23]}),
            (std::array<unsigned char, 8>{0, 0, 0, 32, 0, 0, 0, 32}));
}

TEST(AppContextTest, VersionsAreReadAsSemanticVersions) {
  const struct {
    const char* text;
    // nullopt means refused. A well-formed suffix is dropped, so "1.0.0-rc.1+build.5" gives 1.0.0,
    // while a number beyond 64 bits is refused rather than wrapped.
    std::optional<SemanticVersion> version;
  } cases[] = {
      {"0.1.0", SemanticVersion{0, 1, 0}},
      {"10.20.30", SemanticVersion{10, 20, 30}},
      {"1.0.0-rc.1+build.5", SemanticVersion{1, 0, 0}},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0+a..b", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.version) << c.text;
}

TEST(StartupTest, TheContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t main_thread = pthread_self();
  bool on_other_thread = false;
  std::size_t stack = 0;
  const AppContext context = build_context_on_thread([&] {
    on_other_thread = pthread_equal(pthread_self(), main_thread) == 0;
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context();
  });
  EXPECT_TRUE(on_other_thread);
  // 8 << 20 is 8,388,608 bytes; a larger stack passes too.
  EXPECT_GE(stack, std::size_t{8} << 20U);
  EXPECT_NE(context.window("main"), nullptr);
}

TEST(StartupDeathTest, AFailedContextEndsTheProcessWithOneLineAndStatus101) {
  // The return type is spelled out because a lambda that only throws would deduce void. The
  // anchored pattern leaves no room on stderr for the exception's own text.
  EXPECT_EXIT(build_context_on_thread([]() -> AppContext {
                throw std::runtime_error("the version is not a semantic version");
              }),
              ::testing::ExitedWithCode(101),
              "^tavrix-desktop: the generated shell context panicked during creation\n$");
}

}  // namespace
}  // namespace tavrix::desktop
