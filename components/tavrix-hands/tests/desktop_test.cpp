// Launching through the real GIO desktop layer, each set-up in a probe process of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_fixture.hpp"

namespace tavrix::hands {
namespace {

using base::Json;

Json open_app(std::string_view name) {
  return {{"op", "open_app"}, {"name", name}};
}
Json open_url(std::string_view target, std::optional<std::string_view> browser = std::nullopt) {
  Json request{{"op", "open_browser_url"}, {"target", target}};
  request["browser"] = browser ? Json(*browser) : Json(nullptr);
  return request;
}

// A desktop with a few browsers, a code editor, two calculators and two terminals under other
// names, handlers for mail, folders and text, and an entry hidden from menus.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_.add_entry("code.desktop", "Name=Visual Studio Code\nCategories=Development;");
    desktop_.add_entry("org.mozilla.firefox.desktop",
                       "Name=Firefox\nMimeType=x-scheme-handler/http;x-scheme-handler/https;");
    desktop_.add_entry("firefox-esr.desktop", "Name=Firefox\nMimeType=text/html;", true);
    desktop_.add_entry("chromium.desktop", "Name=Chromium\nMimeType=x-scheme-handler/https;");
    desktop_.add_entry("kcalc.desktop", "Name=KCalc\nCategories=Qt;Utility;Calculator;", true);
    desktop_.add_entry("galculator.desktop", "Name=Galculator\nCategories=Utility;Calculator;");
    desktop_.add_entry("xterm.desktop", "Name=XTerm\nCategories=System;TerminalEmulator;", true);
    desktop_.add_entry("alacritty.desktop", "Name=Alacritty\nCategories=TerminalEmulator;");
    desktop_.add_entry("thunderbird.desktop",
                       "Name=Thunderbird\nMimeType=x-scheme-handler/mailto;");
    desktop_.add_entry("thunar.desktop", "Name=Thunar\nMimeType=inode/directory;");
    desktop_.add_entry("mousepad.desktop", "Name=Mousepad\nMimeType=text/plain;");
    desktop_.add_entry("secret.desktop", "Name=Secret Tool\nNoDisplay=true");
    desktop_.set_defaults({{"x-scheme-handler/http", "org.mozilla.firefox.desktop"},
                           {"x-scheme-handler/https", "org.mozilla.firefox.desktop"},
                           {"x-scheme-handler/mailto", "thunderbird.desktop"},
                           {"inode/directory", "thunar.desktop"},
                           {"text/plain", "mousepad.desktop"}});
  }

  FakeDesktop desktop_;
};

TEST_F(DesktopTest, NamesResolveToInstalledEntriesAndRoles) {
  struct Case {
    std::string name;
    std::string launched;  // the entry's tag
    std::string app;       // the name the outcome reports
  };
  const std::vector<Case> cases{
      {"vscode", "code", "Visual Studio Code"},
      {"  VISUAL studio code ", "code", "Visual Studio Code"},
      {"Safari", "org.mozilla.firefox", "Safari"},
      {"mail", "thunderbird", "Mail"},
      {"Finder", "thunar", "Finder"},
      {"notes", "mousepad", "Notes"},
      {"terminal", "alacritty", "Terminal"},
      {"Calculator", "galculator", "Calculator"},
      {"firefox", "firefox-esr", "firefox"},  // two entries named Firefox: the smaller id
      {"xterm", "xterm", "xterm"},            // by desktop id
  };
  Json requests = Json::array();
  for (const Case& c : cases) requests.push_back(open_app(c.name));
  const Json results = desktop_.probe(requests);
  ASSERT_EQ(results.size(), cases.size());

  std::vector<Launch> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& outcome = results[i]["outcome"];
    ASSERT_TRUE(outcome.is_object()) << cases[i].name << ": " << results[i].dump();
    EXPECT_EQ(outcome["summary"], "Launched application '" + cases[i].app + "'.");
    EXPECT_EQ(outcome["data"], Json({{"app", cases[i].app}}));
    expected.push_back({cases[i].launched, {}});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop_.launches(cases.size()), expected);
}

TEST_F(DesktopTest, UnknownHiddenAndPathNamesLaunchNothing) {
  const Json results =
      desktop_.probe({open_app("Secret Tool"), open_app("spotify"), open_app("/usr/bin/xterm"),
                      open_app("../../bin/sh"), open_app("bin/xterm")});
  const std::vector<std::string> apps{"secret tool", "spotify", "/usr/bin/xterm", "../../bin/sh",
                                      "bin/xterm"};
  ASSERT_EQ(results.size(), apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(results[i]["error"]["kind"], "OsAutomation");
    EXPECT_EQ(results[i]["error"]["message"], "OS automation failed: Could not launch '" + apps[i] +
                                                  "': no installed application found");
  }
  EXPECT_TRUE(desktop_.launches(0).empty());
}

TEST_F(DesktopTest, AddressesReachTheBrowserAsTheirOneArgument) {
  struct Case {
    Json request;
    std::string handler;
    std::string url;
    std::string browser;
  };
  const std::vector<Case> cases{
      // Google Chrome (the default browser name) is not installed: the https handler opens it.
      {open_url("café & co"), "org.mozilla.firefox", "https://duckduckgo.com/?q=caf%C3%A9+%26+co",
       "Google Chrome"},
      {open_url("HTTPS://Example.org"), "org.mozilla.firefox",
       "https://duckduckgo.com/?q=HTTPS%3A%2F%2FExample.org", "Google Chrome"},
      {open_url("https://example.org/a?b=c", "Safari"), "org.mozilla.firefox",
       "https://example.org/a?b=c", "Safari"},
      {open_url("https://example.org/", "chromium"), "chromium", "https://example.org/",
       "chromium"},
      // Chromium declares https only, so the http handler gets a plain-http address.
      {open_url("http://example.org/", "chromium"), "org.mozilla.firefox", "http://example.org/",
       "chromium"},
      // A browser that is not installed: the default handler, the outcome naming the request.
      {open_url("https://example.org/", "Opera"), "org.mozilla.firefox", "https://example.org/",
       "opera"},
  };
  Json requests = Json::array();
  for (const Case& c : cases) requests.push_back(c.request);
  const Json results = desktop_.probe(requests);
  ASSERT_EQ(results.size(), cases.size());

  std::vector<Launch> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& outcome = results[i]["outcome"];
    ASSERT_TRUE(outcome.is_object()) << results[i].dump();
    EXPECT_EQ(outcome["action"], "open_browser_url");
    EXPECT_EQ(outcome["summary"], "Opened '" + cases[i].url + "' in " + cases[i].browser + ".");
    EXPECT_EQ(outcome["artifacts"], Json::array({cases[i].url}));
    EXPECT_EQ(outcome["data"], Json({{"browser", cases[i].browser}, {"url", cases[i].url}}));
    EXPECT_EQ(outcome["success"], true);
    EXPECT_EQ(outcome["verified"], true);
    expected.push_back({cases[i].handler, {cases[i].url}});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop_.launches(cases.size()), expected);
}

// Hostile names and addresses: either nothing starts, or the browser gets exactly one argument
// equal to the address, so nothing in the text can become a program, an option or a command.
TEST_F(DesktopTest, HostileTextNeverBecomesAProgramOrOption) {
  const std::vector<std::string> hostile{"; rm -rf ~",
                                         "$(id)",
                                         "`id`",
                                         "--help",
                                         "/usr/bin/xterm",
                                         "../../bin/sh",
                                         "file:///etc/passwd",
                                         "javascript:alert(1)",
                                         "http://x --incognito",
                                         "line\nbreak",
                                         std::string("nul\0byte", 8),
                                         std::string(64 * 1024, 'a') + "%\xC3\xA9 \"'"};
  Json requests = Json::array();
  for (const std::string& text : hostile) {
    requests.push_back(open_app(text));
    requests.push_back(open_url(text));
    requests.push_back(open_url("https://example.org/", text));
  }
  const Json results = desktop_.probe(requests);
  ASSERT_EQ(results.size(), hostile.size() * 3);

  std::vector<Launch> expected;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& result = results[i];
    if (i % 3 == 0) {  // open_app: no entry carries any of these names
      EXPECT_TRUE(result.contains("error")) << result.dump().substr(0, 200);
      continue;
    }
    if (result.contains("error")) {
      // Only a NUL is refused outright; an address too long for one argument fails to start.
      const bool nul = hostile[i / 3].find('\0') != std::string::npos;
      EXPECT_EQ(result["error"]["kind"], nul ? "InvalidPath" : "OsAutomation")
          << result.dump().substr(0, 200);
      continue;
    }
    const std::string url = result["outcome"]["data"]["url"];
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://x --incognito")) << url;
    expected.push_back({"org.mozilla.firefox", {url}});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(desktop_.launches(expected.size()), expected);
}

TEST_F(DesktopTest, ReportListsTheVisibleApplicationNames) {
  const Json results = desktop_.probe({{{"op", "report"}}});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]["report"]["installed_apps_detected"],
            Json::array({"Alacritty", "Chromium", "Firefox", "Galculator", "KCalc", "Mousepad",
                         "Thunar", "Thunderbird", "Visual Studio Code", "XTerm"}));
  EXPECT_EQ(results[0]["report"]["platform"], "linux");
}

TEST(DesktopWithoutHandlersTest, NothingToOpenAnAddressWith) {
  FakeDesktop desktop;
  desktop.add_entry("chromium.desktop", "Name=Chromium\nMimeType=x-scheme-handler/https;");
  const Json results = desktop.probe(
      {open_url("http://example.org/", "chromium"), open_url("weather"), open_app("Safari")});
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0]["error"]["message"],
            "OS automation failed: no application is registered for http: addresses");
  EXPECT_EQ(results[1]["error"]["message"],
            "OS automation failed: no application is registered for https: addresses");
  EXPECT_EQ(results[2]["error"]["message"],
            "OS automation failed: Could not launch 'Safari': no installed application found");
  EXPECT_TRUE(desktop.launches(0).empty());
}

}  // namespace
}  // namespace tavrix::hands

namespace tavrix::hands {
namespace {

Json expand(std::string_view text) {
  return {{"op", "expand"}, {"text", text}};
}

std::vector<std::string> expanded(const FakeDesktop& desktop,
                                  const std::vector<std::string>& texts) {
  Json requests = Json::array();
  for (const std::string& text : texts) requests.push_back(expand(text));
  std::vector<std::string> paths;
  for (const Json& result : desktop.probe(requests)) paths.push_back(result["path"]);
  return paths;
}

TEST(UserFoldersTest, EnglishNamesWithoutUserDirs) {
  FakeDesktop desktop;
  const std::string home = desktop.home().string();
  EXPECT_EQ(expanded(desktop, {"desktop", "~/Documents", " DOWNLOADS ", "~/x"}),
            (std::vector<std::string>{home + "/Desktop", home + "/Documents", home + "/Downloads",
                                      home + "/x"}));
}

// A localised desktop folder is used; a folder set to the home folder itself (the way a user
// switches one off) falls back to the English name.
TEST(UserFoldersTest, UserDirsNameTheFolders) {
  FakeDesktop desktop;
  desktop.set_user_dirs(
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  const std::string home = desktop.home().string();
  EXPECT_EQ(
      expanded(desktop, {"Desktop", "~/Desktop", "documents", "~/Downloads", "~/desktop"}),
      (std::vector<std::string>{home + "/Schreibtisch", home + "/Schreibtisch", home + "/Documents",
                                home + "/Downloads", home + "/desktop"}));
}

}  // namespace
}  // namespace tavrix::hands
