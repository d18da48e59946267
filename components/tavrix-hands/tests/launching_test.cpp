#include <gtest/gtest.h>

#include <memory>

#include "fake_desktop_layer.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::hands {
namespace {

using Started = FakeDesktopLayer::Started;

class LaunchingTest : public ::testing::Test {
 protected:
  LaunchingTest() {
    layer_->entries = {
        {"code.desktop", "Visual Studio Code", {}, {}},
        {"google-chrome.desktop",
         "Google Chrome",
         {},
         {"x-scheme-handler/http", "x-scheme-handler/https"}},
    };
    layer_->defaults["x-scheme-handler/https"] = {"web.desktop", "Web", {}, {}};
  }

  DeviceHands hands(std::string search_host = "duckduckgo.com") {
    return DeviceHands(dir_.path(), std::nullopt,
                       {.search_host = std::move(search_host), .desktop = layer_});
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeDesktopLayer> layer_ = std::make_shared<FakeDesktopLayer>();
};

TEST_F(LaunchingTest, OpenAppReportsTheCanonicalName) {
  auto outcome = hands().open_app("  vscode\t");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->action, "open_app");
  EXPECT_EQ(outcome->summary, "Launched application 'Visual Studio Code'.");
  EXPECT_TRUE(outcome->artifacts.empty());
  EXPECT_EQ(outcome->limitation, std::nullopt);
  EXPECT_EQ(outcome->data, base::Json({{"app", "Visual Studio Code"}}));
  EXPECT_TRUE(outcome->success);
  EXPECT_TRUE(outcome->verified);
  EXPECT_EQ(layer_->started(), (std::vector<Started>{{"code.desktop", {}}}));
}

TEST_F(LaunchingTest, OpenAppFailures) {
  layer_->launch_error = "Failed to execute child process (No such file or directory)";
  struct Case {
    std::string name;
    HandsErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {" \u3000\n", HandsErrorKind::InvalidPath,
       "Invalid path or argument: Application name cannot be empty"},
      {std::string("code\0/bin/sh", 12), HandsErrorKind::InvalidPath,
       "Invalid path or argument: Application name holds a NUL character"},
      {"Spotify", HandsErrorKind::OsAutomation,
       "OS automation failed: Could not launch 'spotify': no installed application found"},
      {"VSCODE", HandsErrorKind::OsAutomation,
       "OS automation failed: Could not launch 'Visual Studio Code': Failed to execute child "
       "process (No such file or directory)"},
  };
  for (const Case& c : cases) {
    auto outcome = hands().open_app(c.name);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_EQ(outcome.error().message(), c.message);
  }
}

TEST_F(LaunchingTest, SearchAddressesAreFormEncoded) {
  struct Case {
    std::string target;
    std::string address;
  };
  const std::vector<Case> cases{
      {"http://example.org/x y", "http://example.org/x y"},
      {"https://example.org", "https://example.org"},
      {"HTTPS://example.org", "https://search.test/?q=HTTPS%3A%2F%2Fexample.org"},
      {" https://example.org", "https://search.test/?q=+https%3A%2F%2Fexample.org"},
      {"café & co", "https://search.test/?q=caf%C3%A9+%26+co"},
      {"a*b-c.d_e~f", "https://search.test/?q=a*b-c.d_e%7Ef"},
      {"", "https://search.test/?q="},
  };
  for (const Case& c : cases) {
    auto outcome = hands("search.test").open_browser_url(c.target, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->data, base::Json({{"browser", "Google Chrome"}, {"url", c.address}}));
  }
}

TEST_F(LaunchingTest, BrowserGetsTheAddressOnlyWhenItDeclaresTheScheme) {
  struct Case {
    std::optional<std::string> browser;
    std::string target;
    std::string handler;
    std::string summary;
  };
  const std::vector<Case> cases{
      {std::nullopt, "http://a.test/", "google-chrome.desktop",
       "Opened 'http://a.test/' in Google Chrome."},
      {"CHROME", "https://a.test/", "google-chrome.desktop",
       "Opened 'https://a.test/' in Google Chrome."},
      {"vscode", "https://a.test/", "web.desktop",
       "Opened 'https://a.test/' in Visual Studio Code."},
      {"Brave", "https://a.test/", "web.desktop", "Opened 'https://a.test/' in brave."},
  };
  std::vector<Started> expected;
  for (const Case& c : cases) {
    auto outcome = hands().open_browser_url(c.target, c.browser);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->summary, c.summary);
    EXPECT_EQ(outcome->artifacts, std::vector<std::string>{c.target});
    expected.push_back({c.handler, {c.target}});
  }
  EXPECT_EQ(layer_->started(), expected);
}

TEST_F(LaunchingTest, OpenBrowserFailures) {
  struct Case {
    std::string target;
    std::optional<std::string> browser;
    std::optional<std::string> launch_error;
    std::string message;
  };
  const std::vector<Case> cases{
      {std::string("https://a.test/\0evil", 20), std::nullopt, std::nullopt,
       "Invalid path or argument: Address or browser holds a NUL character"},
      {"https://a.test/", std::string("chrome\0x", 8), std::nullopt,
       "Invalid path or argument: Address or browser holds a NUL character"},
      // No http handler and the browser found does not declare http.
      {"http://a.test/", "vscode", std::nullopt,
       "OS automation failed: no application is registered for http: addresses"},
      {"https://a.test/", std::nullopt, "Argument list too long",
       "OS automation failed: Argument list too long"},
  };
  for (const Case& c : cases) {
    layer_->launch_error = c.launch_error;
    auto outcome = hands().open_browser_url(c.target, c.browser);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
  }
  EXPECT_TRUE(layer_->started().empty());
}

}  // namespace
}  // namespace tavrix::hands
