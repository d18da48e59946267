#include "tavrix/web/page_extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "markup_guard.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "web_test_support.hpp"

namespace tavrix::web {
namespace {

using ::testing::ElementsAre;
using testing::fixture;
using ::testing::IsEmpty;
using testing::repeat;

constexpr char kUrl[] = "https://page.example/item";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(PageExtract, ReadsMainArticleAndRoleMainContent) {
  const WebPageExtract page = extract_page_content(kUrl, fixture("page_main.html"));
  EXPECT_EQ(page.url, kUrl);
  EXPECT_EQ(page.title, "The  Main page");
  EXPECT_THAT(page.headings, ElementsAre("Welcome", "Section  one"));
  EXPECT_THAT(
      lines(page.text),
      ElementsAre("First main paragraph, spread over lines.",
                  // 28 bytes do not count, 29 do; bytes, not characters.
                  "Twenty-nine bytes: it counts!", "ééééééééééééééé",
                  // No-break, ogham, em and ideographic spaces split words like any white space.
                  "No-break space splits words here too.", "A list item inside main that is long.",
                  // Matched by "main p" and "article p", read once.
                  "Inside article inside main: counted once.",
                  "Article list item, inside the article.",
                  "A paragraph in the role=main region."));
  EXPECT_THAT(page.price_offers, IsEmpty());
}

TEST(PageExtract, FallsBackToEveryParagraphListItemAndCell) {
  const WebPageExtract page = extract_page_content(kUrl, fixture("page_fallback.html"));
  EXPECT_THAT(lines(page.text),
              ElementsAre("Bulk price €1,250.00 per pallet",
                          // A nested item is read on its own and inside its parent.
                          "Outer item with its own words Inner item nested in the outer one",
                          "Inner item nested in the outer one",
                          "A plain paragraph outside main is read by the fallback."));
  EXPECT_THAT(page.price_offers, ElementsAre(ExtractedPriceOffer{
                                     "EUR", "€1,250.00", "Bulk price €1,250.00 per pallet"}));
}

TEST(PageExtract, TitleFallsBackToTheAddressOnlyWithoutATitleElement) {
  const WebPageExtract none = extract_page_content(kUrl, fixture("page_no_content.html"));
  EXPECT_EQ(none.title, kUrl);
  EXPECT_THAT(none.headings, ElementsAre("Only a heading"));
  // Nothing longer than 28 bytes in p, li or td: no text and no offers.
  EXPECT_EQ(none.text, "");
  EXPECT_THAT(none.price_offers, IsEmpty());

  EXPECT_EQ(extract_page_content(kUrl, fixture("page_title_empty.html")).title, "");
  EXPECT_EQ(extract_page_content(kUrl, "").title, kUrl);
}

// A title is raw text up to "</title>", as browsers read it: markup inside it is text and the
// body after it stays out of it.
TEST(PageExtract, TitleIsRawTextUpToItsEndTag) {
  const std::string body = "<main><p>The body after the title is read as the text.</p></main>";
  struct Case {
    std::string html;
    std::string title;
  };
  const Case cases[] = {
      {"<title>Deals <b>today</title>", "Deals <b>today"},
      {"<title>Mal<formed</title>", "Mal<formed"},
      {"<TITLE> <i>Upper</i> case </Title >", "<i>Upper</i> case"},
      {"<title>Not </titles> nor </title-x> the end</title/>",
       "Not </titles> nor </title-x> the end"},
      // Character references are still read.
      {"<title>a &amp; b &lt;c&gt; &copy;</title>", "a & b <c> ©"},
      // Titles in comments and scripts are not titles; the first title counts.
      {"<!-- <title>comment</title> --><script>'<title>script</title>'</script><title>One</title>"
       "<title>Two</title>",
       "One"},
      {"<html><head><title></title></head>", ""},
  };
  for (const Case& c : cases) {
    const WebPageExtract page = extract_page_content(kUrl, c.html + body);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.text, "The body after the title is read as the text.") << c.html;
  }
}

TEST(PageExtract, FindsTheFirstPricePerParagraph) {
  const WebPageExtract page = extract_page_content(kUrl, fixture("page_prices.html"));
  ASSERT_EQ(page.price_offers.size(), 8U);
  const struct {
    const char* currency;
    const char* matched;
  } expected[] = {
      {"USD", "$ 1,299.99"},  // "US$": the sign matches, the pound amount after it is not taken
      {"GBP", "£999"},       {"INR", "₹45,000.5"},
      {"EUR", "€12.34"},                          // one or two digits after the point
      {"USD", "USD100"},     {"USD", "$１２３"},  // Unicode decimal digits
      {"USD", "$ 75"},                            // the no-break space became a space
      {"USD", "$ 12.50"},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(page.price_offers[i].currency, expected[i].currency) << i;
    EXPECT_EQ(page.price_offers[i].matched_text, expected[i].matched) << i;
  }
  EXPECT_EQ(page.price_offers[0].context, "Price: US$ 1,299.99 or £999 for the bundle.");
  // The 500-character paragraph: its first 140 characters, not bytes.
  const std::string& context = page.price_offers[7].context;
  EXPECT_EQ(base::count_scalars(context), 140U);
  EXPECT_TRUE(lines(page.text).back().starts_with(context));
  EXPECT_GT(context.size(), 140U);
  // The heading's price is not looked at.
  EXPECT_THAT(page.headings, ElementsAre("Deals from $ 1 only"));
}

TEST(PageExtract, HoldsItsLimits) {
  std::string html = "<title>Limits</title><main>";
  for (int i = 0; i < 15; ++i) html += "<h2>Heading " + std::to_string(i) + "</h2>";
  for (int i = 0; i < 45; ++i) {
    html += "<p>Paragraph " + std::to_string(i) + " costs $" + std::to_string(i) +
            " today, fairly.</p>";
  }
  const WebPageExtract page = extract_page_content(kUrl, html + "</main>");
  EXPECT_EQ(page.headings.size(), 12U);
  EXPECT_EQ(page.headings.back(), "Heading 11");
  EXPECT_EQ(lines(page.text).size(), 40U);
  EXPECT_EQ(lines(page.text).back(), "Paragraph 39 costs $39 today, fairly.");
  ASSERT_EQ(page.price_offers.size(), 10U);
  EXPECT_EQ(page.price_offers.back().matched_text, "$9");

  // The text stops at 3500 characters, on a character boundary.
  const std::string long_words = "<main><p>" + repeat("é", 5000) + "</p></main>";
  const WebPageExtract cut = extract_page_content(kUrl, long_words);
  EXPECT_EQ(cut.text, repeat("é", 3500));
  // A cut just after the space between two words or the newline between two paragraphs drops
  // it: the last line ends with a word, as every line does.
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cuts[] = {
      {"<main><p>" + repeat("x", 3490) + " Unclosed words after the cut",
       repeat("x", 3490) + " Unclosed"},
      {"<main><p>" + repeat("y", 3499) + "</p><p>A second paragraph, long enough to count.</p>",
       repeat("y", 3499)},
  };
  for (const Case& c : cuts) EXPECT_EQ(extract_page_content(kUrl, c.html).text, c.text);
}

TEST(PageExtract, FetchedAtIsUtcWithAnExplicitOffset) {
  const base::Timestamp before = base::utc_now();
  const std::string stamp = extract_page_content(kUrl, "").fetched_at;
  ASSERT_TRUE(stamp.ends_with("+00:00")) << stamp;
  const auto parsed = base::parse_rfc3339(stamp);
  ASSERT_TRUE(parsed.has_value()) << stamp;
  EXPECT_GE(*parsed, std::chrono::floor<std::chrono::seconds>(before));
}

TEST(PageExtract, SurvivesHostileMarkup) {
  const WebPageExtract page = extract_page_content(kUrl, fixture("hostile_page.html"));
  EXPECT_EQ(page.title, "Broken   page");
  EXPECT_THAT(lines(page.text),
              ElementsAre("Unclosed paragraph one, with enough text",
                          "Unclosed paragraph two, with enough text",
                          // Script content is text; markup in comments and scripts is not.
                          "Unquoted attributes are read as usual. document.write(\"<p>Markup "
                          "inside a script is not a paragraph</p>\");",
                          "Script var s = \"text in a script\"; pieces join the paragraph.",
                          "Link inside a link keeps all its words.",
                          "Entities & <tags> &copy 2024 &unknown; decode.",
                          "Stray list item without a list, long enough."));

  // NUL and invalid bytes read as U+FFFD; the text after them is still read.
  const WebPageExtract bytes = extract_page_content(kUrl, fixture("hostile_bytes.html"));
  EXPECT_EQ(bytes.title, "Caf\xEF\xBF\xBD \xEF\xBF\xBDmenu");
  EXPECT_THAT(lines(bytes.text),
              ElementsAre("Before\xEF\xBF\xBD after the NUL byte, the text goes on.",
                          "Invalid \xEF\xBF\xBD\xEF\xBF\xBD bytes and a cut \xEF\xBF\xBD sequence "
                          "read as replacements.",
                          "The last paragraph is still read after them."));
}

TEST(PageExtract, LargeAndDeepPagesStayCorrect) {
  // Lists nested 300 deep.
  const std::string deep = "<main><p>Before the deep nesting comes this paragraph.</p>" +
                           repeat("<ul><li>  ", 300) + "deep words" + repeat("</li></ul>", 300);
  const WebPageExtract nested = extract_page_content(kUrl, deep);
  EXPECT_THAT(lines(nested.text), ElementsAre("Before the deep nesting comes this paragraph."));

  // Deeper than the parser's limit, the nesting is flattened: the paragraphs inside it and after
  // it are all read, also with end tags that match nothing open inside the nesting.
  const std::string inside = "<p>A paragraph inside the deepest division.</p>";
  const std::string after = "<p>The paragraph after the nesting is kept.</p>";
  const std::string divs = repeat("<div>", 5'000) + inside + repeat("</div>", 5'000);
  const std::string stray =
      repeat("<div>", 5'000) + repeat("</span></b>", 5'000) + inside + repeat("</div>", 5'000);
  for (const std::string& body : {divs, stray, repeat("<div>", 5'000) + inside}) {
    std::string html = "<main>" + body;
    html += after;
    const WebPageExtract page = extract_page_content(kUrl, html);
    EXPECT_THAT(lines(page.text), ElementsAre("A paragraph inside the deepest division.",
                                              "The paragraph after the nesting is kept."));
  }

  // 100,000 sibling paragraphs: the first 40 count.
  const WebPageExtract wide = extract_page_content(
      kUrl, "<main>" + repeat("<p>A sibling paragraph, long enough to count.</p>", 100'000));
  EXPECT_EQ(lines(wide.text).size(), 40U);

  // One paragraph of 3 MB with a price at its very end, inside 100 nested list items that all
  // count as paragraphs: every one of them holds the price.
  const std::string big = repeat("<ul><li>", 100) + "<p>" + repeat("word ", 600'000) + "£ 42</p>";
  const WebPageExtract huge = extract_page_content(kUrl, big);
  // Cut at 3500 characters, just after a space, which goes.
  EXPECT_EQ(huge.text, repeat("word ", 699) + "word");
  ASSERT_EQ(huge.price_offers.size(), 10U);
  EXPECT_EQ(huge.price_offers[9], (ExtractedPriceOffer{"GBP", "£ 42", repeat("word ", 28)}));
}

// The text after nesting deeper than the parser reads is kept whatever comes before the nesting:
// the shapes that the guard and the parser once read differently (the guard then counted no depth
// at all), and html and body start tags misplaced inside the nesting (the parser drops them and
// then ignores as many of their end tags, and the guard once counted them open and closed).
TEST(PageExtract, TextAfterDeepNestingIsKeptBehindEveryPrefix) {
  const std::string text = "The paragraph after the deep nesting is kept.";
  const std::string nested = "<main>" + repeat("<div>", 300) + "<p>" + text + "</p>";
  const auto misplaced = [&](const std::string& tag) {
    return "<html><body><main>" +
           repeat("<" + tag + ">" + repeat("<div>", 200) + "</" + tag + ">", 3) + "<p>" + text +
           "</p>";
  };
  struct Case {
    const char* name;
    std::string page;
  };
  const Case cases[] = {
      {"no prefix", nested},
      {"--!> ending a comment", "<!-- note --!>" + nested},
      {"<? without a name", "<? " + nested},
      {"a doctype with > in a quoted literal", "<!DOCTYPE x SYSTEM \"><!--\">" + nested},
      {"<script></head>", "<script></head>" + nested},
      {"<script></html>", "<script></html>" + nested},
      {"<script><noscript>", "<script><noscript>" + nested},
      {"<style><body>", "<style><body>" + nested},
      {"<style><frameset>", "<style><frameset>" + nested},
      {"<script></scriptx><!--</script>", "<script></scriptx><!--</script>" + nested},
      {"misplaced <body> tags", misplaced("body")},
      {"misplaced <html> tags", misplaced("html")},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_page_content(kUrl, c.page).text, text) << c.name;
}

// The parser is handed at most kMaxMarkupAttributes attributes of a tag (it compares each with
// all before it); the first ones count as written, and the tag ends where it ends.
TEST(PageExtract, AttributesBeyondTheBoundAreLeftOut) {
  const auto attributes = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 1; i < count; ++i) text += " data-" + std::to_string(i) + "=\"x>y\"";
    return text;
  };
  const std::string paragraph = "<p>A paragraph in the region, long enough to count.</p>";
  const std::string outside = "<p>A paragraph after the region, also long enough.</p>";
  const auto region = [&](std::size_t position) {
    return "<div" + attributes(position) + " role=\"main\"" + attributes(20) + ">" + paragraph +
           "</div>" + outside;
  };
  // role="main" as the last attribute kept: only the paragraph inside counts.
  EXPECT_EQ(extract_page_content(kUrl, region(kMaxMarkupAttributes)).text,
            "A paragraph in the region, long enough to count.");
  // One further: the region is a plain division and the fallback reads both paragraphs.
  EXPECT_THAT(lines(extract_page_content(kUrl, region(kMaxMarkupAttributes + 1)).text),
              ElementsAre("A paragraph in the region, long enough to count.",
                          "A paragraph after the region, also long enough."));
  // A name of more than 100 characters goes on as further attributes, as the parser reads it.
  const std::string long_name = " " + repeat("n", 100 * kMaxMarkupAttributes);
  EXPECT_THAT(lines(extract_page_content(
                        kUrl, "<div" + long_name + " role=main>" + paragraph + "</div>" + outside)
                        .text),
              ElementsAre("A paragraph in the region, long enough to count.",
                          "A paragraph after the region, also long enough."));
}

// libxml2 reports parse errors through several channels; none may reach the terminal.
TEST(PageExtract, ParseErrorsNeverReachStandardError) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> capture(std::tmpfile(), &std::fclose);
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture.get()), STDERR_FILENO);
  (void)extract_page_content(kUrl, fixture("hostile_page.html"));
  (void)extract_page_content(kUrl,
                             "<a><b><<<</x y=\"<!-- &#xFFFFFFFF; <![CDATA[" + repeat("<div>", 300));
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(std::ftell(capture.get()), 0L);
}

}  // namespace
}  // namespace tavrix::web
