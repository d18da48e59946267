#include "tavrix/hands/user_paths.hpp"

#include <gtest/gtest.h>

#include "tavrix/hands/app_names.hpp"
#include "tavrix/hands/hands_error.hpp"

namespace tavrix::hands {
namespace {

const UserFolders kFolders{.home = "/home/ana",
                           .desktop = "/home/ana/Schreibtisch",
                           .documents = "/home/ana/Documents",
                           .downloads = "/home/ana/Downloads"};
const UserFolders kNoHome{};

struct ExpandCase {
  std::string text;
  std::string with_home;
  std::string without_home;
};

void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class ExpandUserPathTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandUserPathTest, TurnsFolderReferencesIntoPaths) {
  const ExpandCase& c = GetParam();
  EXPECT_EQ(expand_user_path(c.text, kFolders).string(), c.with_home) << "'" << c.text << "'";
  EXPECT_EQ(expand_user_path(c.text, kNoHome).string(), c.without_home) << "'" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpandUserPathTest,
    ::testing::Values(ExpandCase{"", "", ""}, ExpandCase{" \t\u2003", "", ""},
                      ExpandCase{"  desktop \n", "/home/ana/Schreibtisch", "desktop"},
                      ExpandCase{"DoCuMeNtS", "/home/ana/Documents", "DoCuMeNtS"},
                      ExpandCase{"~/Downloads", "/home/ana/Downloads", "~/Downloads"},
                      ExpandCase{"~/Desktop", "/home/ana/Schreibtisch", "~/Desktop"},
                      // only the exact "~/" forms are mapped; the rest join the home folder
                      ExpandCase{"~/desktop", "/home/ana/desktop", "~/desktop"},
                      ExpandCase{"~/Desktop/work", "/home/ana/Desktop/work", "~/Desktop/work"},
                      ExpandCase{"~/", "/home/ana/", "~/"}, ExpandCase{"~//etc", "/etc", "~//etc"},
                      ExpandCase{"~", "~", "~"}, ExpandCase{"~ana/x", "~ana/x", "~ana/x"},
                      ExpandCase{"$HOME/x", "$HOME/x", "$HOME/x"},
                      ExpandCase{"/srv/data", "/srv/data", "/srv/data"},
                      ExpandCase{"Music", "Music", "Music"},
                      ExpandCase{"Desktops", "Desktops", "Desktops"}));

struct NameCase {
  std::string name;
  std::string canonical;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.name);
}

class CanonicalAppNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CanonicalAppNameTest, MapsWellKnownNames) {
  EXPECT_EQ(canonical_app_name(GetParam().name), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalAppNameTest,
    ::testing::Values(NameCase{"CHROME", "Google Chrome"}, NameCase{" chrome", " chrome"},
                      NameCase{"Google Chrome", "Google Chrome"},
                      NameCase{"vscode", "Visual Studio Code"},
                      NameCase{"Visual Studio Code", "Visual Studio Code"},
                      NameCase{"outlook", "Microsoft Outlook"},
                      NameCase{"MICROSOFT OUTLOOK", "Microsoft Outlook"},
                      NameCase{"whatsapp", "WhatsApp"}, NameCase{"Telegram", "Telegram"},
                      NameCase{"mail", "Mail"}, NameCase{"NOTES", "Notes"},
                      NameCase{"safari", "Safari"}, NameCase{"Finder", "Finder"},
                      NameCase{"terminal", "Terminal"}, NameCase{"Calculator", "Calculator"},
                      NameCase{"Spotify", "spotify"}, NameCase{"ÉLAN", "élan"}, NameCase{"", ""}));

TEST(HandsErrorTest, DisplayTexts) {
  EXPECT_EQ(HandsError::io("Permission denied").message(), "I/O error: Permission denied");
  EXPECT_EQ(HandsError::os_automation("xclip failed").message(),
            "OS automation failed: xclip failed");
  EXPECT_EQ(HandsError::unsupported_platform("x").message(), "Unsupported on current platform: x");
  EXPECT_EQ(HandsError::invalid_path("y").message(), "Invalid path or argument: y");
  EXPECT_EQ(HandsError::invalid_path("y").detail(), "y");
}

}  // namespace
}  // namespace tavrix::hands
