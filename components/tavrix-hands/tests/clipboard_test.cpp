#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "fake_desktop_layer.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/recording_process_runner.hpp"
#include "tavrix/testing/temp_dir.hpp"
#include "tavrix/testing/xvfb.hpp"
#include "x_clipboard.hpp"

namespace tavrix::hands {
namespace {

// The clipboard tool follows the display variables of the moment; each test sets its own.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { SetUp(); }

  DeviceHands hands(std::shared_ptr<base::ProcessRunner> runner = base::system_process_runner()) {
    return {dir_.path(),
            std::nullopt,
            {.desktop = std::make_shared<FakeDesktopLayer>(), .runner = std::move(runner)}};
  }

  testing::TempDir dir_;
};

TEST_F(ClipboardTest, TextReadsBackExactly) {
  tavrix::testing::Xvfb x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::string large;
  for (std::size_t i = 0; large.size() < 1024 * 1024; ++i)
    large += "line " + std::to_string(i) + " äö\n";
  large.resize(1024 * 1024);
  for (const std::string& text : {std::string("; rm -rf ~ $(id) `id` \"'\\ | & > /tmp/x"),
                                  std::string("café — 日本語 🙂\n\ttab"), large}) {
    ASSERT_TRUE(hands().set_clipboard(text)) << text.substr(0, 40);
    std::string read;
    EXPECT_TRUE(x_clipboard_comes_to_hold(x.display(), text, read))
        << text.substr(0, 40) << " / read: " << read.substr(0, 80);
  }
}

TEST_F(ClipboardTest, NoDisplayIsAFailedCopy) {
  auto copied = hands().set_clipboard("hello");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), HandsErrorKind::OsAutomation);
  EXPECT_EQ(copied.error().message(), "OS automation failed: xclip failed");
}

TEST_F(ClipboardTest, ToolFollowsTheSession) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {":1", std::nullopt, "/usr/bin/xclip", {"-selection", "clipboard"}},
      {":1", "wayland-0", "/usr/bin/xclip", {"-selection", "clipboard"}},
      {std::nullopt, "wayland-0", "/usr/bin/wl-copy", {}},
      {"", "wayland-0", "/usr/bin/wl-copy", {}},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.display) ::setenv("DISPLAY", c.display->c_str(), 1);
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", c.wayland->c_str(), 1);
    auto runner = std::make_shared<testing::RecordingProcessRunner>();
    runner->set_default_result({.exit_code = 1});
    auto copied = hands(runner).set_clipboard("text\0with nul");
    ASSERT_EQ(runner->calls().size(), 1U);
    EXPECT_EQ(runner->calls()[0].program, c.program);
    EXPECT_EQ(runner->calls()[0].args, c.args);
    EXPECT_EQ(runner->calls()[0].stdin_text, "text");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().detail(), c.program.substr(c.program.rfind('/') + 1) + " failed");
  }
}

TEST_F(ClipboardTest, AToolThatCannotStartIsAnIoError) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto runner = std::make_shared<testing::RecordingProcessRunner>();
  runner->push_result(std::unexpected(
      base::Error(base::ErrorKind::NotFound, "program not found: /usr/bin/wl-copy", ENOENT)));
  auto copied = hands(runner).set_clipboard("x");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrix::hands
