// The page is read once, by the guard's reader, and libxml2 is handed only what that reading
// wrote: the tests here check that libxml2 builds exactly the tree the guard follows, whatever
// pieces of markup come before what, and how the reader reads the shapes that once made the two
// disagree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "html_document.hpp"
#include "markup_guard.hpp"
#include "web_test_support.hpp"

namespace tavrix::web {
namespace {

using testing::repeat;

// Pieces of markup: the shapes a page may use to make two readers disagree on where markup is
// (comments and their false ends, processing instructions, doctypes, raw text and what libxml2
// reads at its start, misplaced html, head and body tags), the elements its tree rules treat
// apart, text, and tags cut short.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> kPieces = {
      "<!-- note --!>",
      "<!-- a -->",
      "<!-->",
      "<!--->",
      "<!--",
      "--!>",
      "-->",
      "<!x>",
      "<!",
      "<? x>",
      "<?xml version=\"1.0\"?>",
      "<?",
      "</>",
      "</ x>",
      "</",
      "<![CDATA[x]]>",
      "<!DOCTYPE x SYSTEM \"><!--\">",
      "<!doctype html>",
      "<!DOCTYPE x PUBLIC 'a>' \"b>\">",
      "<!DOCTYPE",
      "<script>",
      "</script>",
      "<script></head>",
      "<script><noscript>",
      "<script></scriptx><!--</script>",
      "<script>a</p>b</script>",
      "<script/>",
      "</scriptx>",
      "<style>",
      "<style><body>",
      "<style><frameset>",
      "</style>",
      "<title>",
      "</title>",
      "<title>t<b>x</title>",
      "<textarea>",
      "<html>",
      "</html>",
      "<head>",
      "</head>",
      "<body>",
      "</body>",
      "<body/>",
      "<frameset>",
      "<frame>",
      "<noframes>",
      "<noscript>",
      "<p>",
      "</p>",
      "<li>",
      "</li>",
      "<ul>",
      "<dl><dt>",
      "<dd>",
      "<table>",
      "<tr>",
      "<td>",
      "</td>",
      "</tr>",
      "</table>",
      "<div>",
      "</div>",
      "<span>",
      "</span>",
      "<a href=x>",
      "</a>",
      "<b>",
      "</b>",
      "<form>",
      "<option>",
      "<select>",
      "<h1>",
      "</h1>",
      "<br>",
      "<img src=x>",
      "<meta>",
      "<link>",
      "<base>",
      "<input/>",
      "<div/>",
      "<p.x>",
      "<x-y>",
      "</x-y>",
      "<div a=1 a=2 b='>' c=\"'\" d>",
      "<div a=\"x",
      "<div a='",
      "<div\n",
      "<div" + std::string(120, 'n') + ">",
      " ",
      "\n\t ",
      "words",
      "&amp",
      "a&amp;b",
      "x<3",
      "& <",
  };
  return kPieces;
}

// The guard's trace of a page beside libxml2's of the markup the guard wrote; and every script
// and style element has its content to take back.
void expect_one_reading(const std::string& page) {
  std::vector<std::string> guard;
  const GuardedMarkup guarded = guard_markup(page, &guard);
  const std::vector<std::string> parser = parser_trace(guarded.markup);
  ASSERT_EQ(guard, parser) << "page: " << page << "\nwritten: " << guarded.markup;
  const auto raw_elements = std::ranges::count_if(
      parser, [](const std::string& event) { return event == "+script" || event == "+style"; });
  EXPECT_EQ(static_cast<std::size_t>(raw_elements), guarded.raw_texts.size()) << page;
}

TEST(MarkupReader, NoPairOfPiecesMakesTheGuardAndTheParserDisagree) {
  for (const std::string& first : pieces()) {
    expect_one_reading(first);
    for (const std::string& second : pieces()) {
      expect_one_reading(first + second);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(MarkupReader, NoPrefixOfLongerPagesMakesThemDisagree) {
  std::mt19937 random(20240917);
  std::uniform_int_distribution<std::size_t> pick(0, pieces().size() - 1);
  for (int page = 0; page < 400; ++page) {
    std::string markup;
    for (int i = 0; i < 24; ++i) {
      markup += pieces()[pick(random)];
      expect_one_reading(markup);
      if (HasFatalFailure()) return;
    }
  }
}

// Deep pages, with each prefix and with misplaced html and body tags in the nesting: the parser
// is never handed more than the bound, and its tree is still the guard's.
TEST(MarkupReader, DeepPagesStayWithinTheBoundBehindEveryPrefix) {
  const std::string misplaced =
      "<html><body><main>" + repeat("<body>" + repeat("<div>", 200) + "</body>", 3);
  const std::string html_inside =
      "<html><body><main>" + repeat("<html>" + repeat("<span>", 200) + "</html>", 3);
  // A body opened at the bound stays open (its end tag might be ignored), so one element opens
  // above it, and a void element above that for a moment.
  const std::string body_at_bound = repeat("<frameset>", 300) + "<body><div><br>";
  std::vector<std::string> pages = {misplaced, html_inside, body_at_bound};
  for (const std::string& prefix : pieces()) {
    pages.push_back(prefix + repeat("<div>", 300) + "<p>words</p>");
    pages.push_back(prefix + repeat("<frameset>", 300) + "<div><p>words</p>");
  }
  for (const std::string& page : pages) {
    std::vector<std::string> trace;
    const GuardedMarkup guarded = guard_markup(page, &trace);
    ASSERT_EQ(trace, parser_trace(guarded.markup)) << page;
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (const std::string& event : trace) {
      depth = event[0] == '+' ? depth + 1 : depth - 1;
      deepest = std::max(deepest, depth);
    }
    EXPECT_LE(deepest, kMaxParserDepth) << page;
  }
}

}  // namespace
}  // namespace tavrix::web
