#include "app_resolver.hpp"

#include <gtest/gtest.h>

#include "fake_desktop_layer.hpp"

namespace tavrix::hands {
namespace {

struct ResolveCase {
  std::string name;
  std::optional<std::string> id;  // the entry found, if any
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.name);
}

class ResolveApplicationTest : public ::testing::TestWithParam<ResolveCase> {
 protected:
  ResolveApplicationTest() {
    layer_.entries = {
        {"org.gnome.TextEditor.desktop", "Text Editor", {"Utility"}, {"text/plain"}},
        {"code.desktop", "Visual Studio Code", {"Development"}, {}},
        {"zed.desktop", "Straße Édition", {}, {}},
        {"org.kde.kcalc.desktop", "KCalc", {"Utility", "Calculator"}, {}},
        {"galculator.desktop", "Galculator", {"Calculator"}, {}},
        {"xterm.desktop", "XTerm", {"TerminalEmulator"}, {}},
        {"b-tool.desktop", "Tool", {}, {}},
        {"a-tool.desktop", "Tool", {}, {}},
        {"org.example.tool.desktop", "Other", {}, {}},
        {"acdc.desktop", "AC/DC Player", {}, {}},
    };
    layer_.defaults["x-scheme-handler/https"] = {"web.desktop", "Web", {}, {}};
    layer_.defaults["x-scheme-handler/mailto"] = {"mailer.desktop", "Mailer", {}, {}};
  }

  FakeDesktopLayer layer_;
};

TEST_P(ResolveApplicationTest, FindsTheEntryTheNameStandsFor) {
  const auto found = resolve_application(layer_, GetParam().name);
  EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, GetParam().id)
      << "'" << GetParam().name << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveApplicationTest,
    ::testing::Values(
        ResolveCase{"Visual Studio Code", "code.desktop"},
        ResolveCase{"VISUAL STUDIO CODE", "code.desktop"}, ResolveCase{"code", "code.desktop"},
        ResolveCase{"code.desktop", std::nullopt},  // the id is compared without ".desktop"
        ResolveCase{"TextEditor", "org.gnome.TextEditor.desktop"},  // the id's last part
        ResolveCase{"org.gnome.texteditor", "org.gnome.TextEditor.desktop"},
        ResolveCase{"gnome", std::nullopt},            // a middle part is no name
        ResolveCase{"STRASSE ÉDITION", std::nullopt},  // lower-casing, not case folding
        ResolveCase{"straße édition", "zed.desktop"},
        ResolveCase{"tool", "a-tool.desktop"},  // three match: the smallest id wins
        ResolveCase{"Safari", "web.desktop"}, ResolveCase{"Mail", "mailer.desktop"},
        ResolveCase{"Finder", std::nullopt},  // a role with no handler set
        ResolveCase{"Calculator", "galculator.desktop"}, ResolveCase{"Terminal", "xterm.desktop"},
        ResolveCase{"Notes", std::nullopt}, ResolveCase{"org.gnome/TextEditor", std::nullopt},
        ResolveCase{"/xterm", std::nullopt},
        ResolveCase{"AC/DC Player", std::nullopt},  // a name with "/" is never an application
        ResolveCase{"", std::nullopt}));

TEST(ResolveApplicationNamesTest, AnEntryNamedLikeARoleWinsOverTheRole) {
  FakeDesktopLayer layer;
  layer.entries = {{"apple-mail.desktop", "Mail", {}, {}}};
  layer.defaults["x-scheme-handler/mailto"] = {"other.desktop", "Other", {}, {}};
  EXPECT_EQ(resolve_application(layer, "Mail")->id, "apple-mail.desktop");
}

}  // namespace
}  // namespace tavrix::hands
