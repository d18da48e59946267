#include "tavrix/web/search_page.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "web_test_support.hpp"

namespace tavrix::web {
namespace {

using testing::fixture;
using testing::repeat;

// A search page with one result per link address.
std::string page_with_links(const std::vector<std::string>& hrefs) {
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    html += "<div class=\"result\"><a class=\"result__a\" href=\"" + hrefs[i] + "\">Title " +
            std::to_string(i) + "</a></div>";
  }
  return html + "</body></html>";
}

std::string single_url(const std::string& href) {
  const auto items = parse_duckduckgo_html(page_with_links({href}), 5);
  return items.empty() ? "<dropped>" : items[0].url;
}

TEST(SearchPage, ReadsResultsInTheEnginesClassStructure) {
  const std::vector<SearchResultItem> expected = {
      // Link text pieces are joined by single spaces and only trimmed.
      {"Café  Example  shop", "https://example.com/café?a=1&b=2", "Best  café  in   town."},
      {"Direct", "https://direct.example.org/page?x=1", "Direct snippet"},
      {"Relative", "/relative", ""},
      // The blank title, the missing address and the result without a title link are gone,
      // and so is the link outside any result. Both nested results find the inner link.
      {"Nested", "https://nested.example/", "inner snippet"},
      {"Nested", "https://nested.example/", "inner snippet"},
      {"Second link wins", "https://second-link.example/", ""},
  };
  EXPECT_EQ(parse_duckduckgo_html(fixture("search_results.html"), 100), expected);
}

TEST(SearchPage, StopsAtTheLimit) {
  const std::string page = fixture("search_eight.html");
  for (const std::size_t limit : {0, 1, 5, 8, 100}) {
    const auto items = parse_duckduckgo_html(page, limit);
    ASSERT_EQ(items.size(), std::min<std::size_t>(limit, 8)) << "limit " << limit;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(items[i], (SearchResultItem{"Result " + n, "https://site" + n + ".example/",
                                            "Snippet " + n}));
    }
  }
}

TEST(SearchPage, ResolvesResultLinks) {
  struct Case {
    const char* href;
    const char* url;
  };
  const Case cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1&amp;rut=z",
       "https://a.example/x?y=1"},
      {"https://duckduckgo.com/l/?uddg=plain", "plain"},
      // Every leading "https:" goes before one is put back.
      {"https:https:https://duckduckgo.com/l/?uddg=repeated", "repeated"},
      {"https://a.example/page?q=1", "https://a.example/page?q=1"},
      {"/relative", "/relative"},
      {"//plain.example/no-redirect", "https://plain.example/no-redirect"},
      // "https:/l/?…" and "https:l?…" name the host "l", as a browser reads them.
      {"/l/?uddg=one-slash", "one-slash"},
      {"l?uddg=no-slash", "no-slash"},
      {"?uddg=no-host", "?uddg=no-host"},
      // The first "uddg" pair wins; names are decoded before they are compared.
      {"//d.example/l/?uddg=first&uddg=second", "first"},
      {"//d.example/l/?x=1&udd%67=encoded-name", "encoded-name"},
      // Form decoding: "+" is a space, malformed escapes stay, invalid UTF-8 is replaced.
      {"//d.example/l/?uddg=a+b%2Bc%zz%4", "a b+c%zz%4"},
      {"//d.example/l/?uddg=caf%E9", "caf\xEF\xBF\xBD"},
      // Decoded control characters are escaped again: no result address holds a NUL.
      {"//d.example/l/?uddg=http%3A%2F%2Fa.example%2Fx%00y%0Az%7F",
       "http://a.example/x%00y%0Az%7F"},
      {"//d.example/l/#uddg=fragment", "https://d.example/l/#uddg=fragment"},
      {"//d.example/l/?uddg=", "<dropped>"},
      {"", "<dropped>"},
      // Browser repairs before parsing: trailing spaces and controls go, tabs and newlines
      // are removed, "\" reads as "/" before the query (not in it).
      {"//d.example/l/?uddg=x%20y  ", "x y"},
      {"//d.example/l/?ud&#9;dg=tab", "tab"},
      {"//d.example/l/?uddg=new&#10;line", "newline"},
      {"\\\\d.example\\l\\?uddg=back\\slash", "back\\slash"},
      // A host that does not parse leaves the link as it is.
      {"//bad host.example/l/?uddg=x", "https://bad host.example/l/?uddg=x"},
      // Internationalised hosts: the target keeps the form it was given in; a redirect on such a
      // host is read; one that is not a valid domain name does not parse.
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fb%C3%BCcher.example%2Fx",
       "https://bücher.example/x"},
      {"//bücher.example/l/?uddg=idn-host", "idn-host"},
      {"//a\u200Db.example/l/?uddg=x", "https://a\u200Db.example/l/?uddg=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(single_url(c.href), c.url) << c.href;
}

TEST(SearchPage, SurvivesHostileMarkup) {
  const std::vector<SearchResultItem> expected = {
      {"Unquoted  attributes", "https://unquoted.example/", "Snippet   kept\n No link in this one"},
      // A link opened inside a link closes the first one.
      {"Outer", "https://outer.example/", "Snippet   kept\n No link in this one"},
      // Script content is text, markup inside it is not.
      {"\"<div class='result'>\"  Script title", "https://script.example/", ""},
  };
  EXPECT_EQ(parse_duckduckgo_html(fixture("hostile_search.html"), 100), expected);

  // NUL and invalid bytes read as U+FFFD and the page goes on after them.
  const std::string bytes = std::string("<div class=result><a class=result__a href=/a>A\0B", 48) +
                            "\xFF</a></div>" + page_with_links({"/b"});
  const auto items = parse_duckduckgo_html(bytes, 5);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].title,
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  EXPECT_EQ(items[1].url, "/b");
}

TEST(SearchPage, LargeAndDeepPagesStayCorrect) {
  // 300 nested results, each with its link first. Beyond 240 levels the nesting is flattened:
  // the link of the 240th result and of every deeper one opens beside its result, not in it.
  // The results after the nesting are all read.
  std::string deep;
  for (int i = 0; i < 300; ++i) {
    deep += "<div class=\"result\"><a class=\"result__a\" href=\"/d" + std::to_string(i) +
            "\">Deep " + std::to_string(i) + "</a>";
  }
  deep += repeat("</div>", 300) + "<div class=result><a class=result__a href=/after>After</a>";
  const auto nested = parse_duckduckgo_html(deep, 1000);
  ASSERT_EQ(nested.size(), 240U);
  for (std::size_t i = 0; i + 1 < nested.size(); ++i)
    EXPECT_EQ(nested[i].url, "/d" + std::to_string(i));
  EXPECT_EQ(nested.back().url, "/after");

  // 100,000 sibling results.
  const std::string wide =
      "<html><body>" +
      repeat("<div class=result><a class=result__a href=/w>W</a><p class=result__snippet>s</div>",
             100'000) +
      "</body></html>";
  const auto all = parse_duckduckgo_html(wide, 1'000'000);
  ASSERT_EQ(all.size(), 100'000U);
  EXPECT_EQ(all.back(), (SearchResultItem{"W", "/w", "s"}));

  // 200 nested results that share one link holding 3 MB of text: its subtree is read once.
  const std::string shared = repeat("<div class=\"result\">", 200) +
                             "<a class=\"result__a\" href=\"/s\">" + repeat("word ", 600'000) +
                             "</a>";
  const auto same = parse_duckduckgo_html(shared, 5);
  ASSERT_EQ(same.size(), 5U);
  EXPECT_EQ(same[4].title.size(), 600'000U * 5 - 1);
}

// A result after nesting deeper than the parser reads is found whatever comes before the page:
// the shapes that the guard and the parser once read differently, and misplaced body and html
// start tags inside the nesting.
TEST(SearchPage, ResultsAfterDeepNestingAreFoundBehindEveryPrefix) {
  const std::string result =
      "<div class=result><a class=result__a href=/r>Found</a><p class=result__snippet>kept</div>";
  const std::string nesting = repeat("<div>", 300) + repeat("</div>", 300);
  const std::vector<SearchResultItem> found = {{"Found", "/r", "kept"}};
  for (const std::string prefix :
       {"", "<!-- note --!>", "<? ", "<!DOCTYPE x SYSTEM \"><!--\">", "<script></head>",
        "<script></html>", "<script><noscript>", "<style><body>", "<style><frameset>",
        "<script></scriptx><!--</script>"}) {
    std::string page = prefix;
    page += nesting;
    page += result;
    EXPECT_EQ(parse_duckduckgo_html(page, 5), found) << prefix;
  }
  // The parser ignores the end tags of misplaced body and html start tags: all 600 divisions stay
  // open up to their own end tags.
  for (const char* tag : {"body", "html"}) {
    const std::string misplaced = fmt::format("<{}>{}</{}>", tag, repeat("<div>", 200), tag);
    std::string page = "<html><body>";
    page += repeat(misplaced, 3);
    page += repeat("</div>", 600);
    page += result;
    EXPECT_EQ(parse_duckduckgo_html(page, 5), found) << tag;
  }
}

}  // namespace
}  // namespace tavrix::web
