// Time is a property of the page readers too: no page of a given size may cost much more than an
// ordinary page of that size. Each hostile shape below once made a reader quadratic (or would,
// done the obvious way); each is read beside an ordinary page of the same size, in the same run,
// and the bound is a ratio of the two, so a slow or loaded machine moves both alike. The time is
// the thread's CPU time, which other processes do not add to; each side counts its fastest of a
// few rounds.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "markup_guard.hpp"
#include "tavrix/web/page_extract.hpp"
#include "tavrix/web/search_page.hpp"
#include "web_test_support.hpp"

namespace tavrix::web {
namespace {

using testing::repeat;

constexpr std::size_t kPageBytes = 256 * 1024;
constexpr int kRounds = 3;

// `unit` repeated to kPageBytes, after `head`.
std::string page_of(const std::string& head, const std::string& unit) {
  return head + repeat(unit, (kPageBytes - head.size()) / unit.size() + 1)
                    .substr(0, kPageBytes - head.size());
}

// An ordinary article: paragraphs of words with links and emphasis.
std::string ordinary_page() {
  return page_of("<title>An ordinary page</title><main>",
                 "<p>Words of an ordinary paragraph with <a href=\"/x\">a link</a> and "
                 "<b>some bold</b> text, as articles hold them.</p>\n");
}

// Each reader reads every shape within this many times the ordinary page's time. A quadratic
// path costs hundreds of times as much at this size; a deep page costs up to ten times.
constexpr double kBound = 20;

struct Shape {
  const char* name;
  std::string page;
  // The bound of the two parsers where libxml2's own work per byte is higher.
  double parser_bound = kBound;
};

// One element of every kind the parsers search an end for, and the other shapes found costly.
std::vector<Shape> hostile_shapes() {
  std::string attributes = "<div";
  for (int i = 0; attributes.size() < kPageBytes; ++i) attributes += " a" + std::to_string(i);
  // One attribute name of 100-character pieces, each a name of its own to the parser.
  std::string pieces = "<div ";
  for (int i = 0; pieces.size() < kPageBytes; ++i) {
    std::string piece = "n" + std::to_string(i);
    piece.resize(100, 'x');
    pieces += piece;
  }
  // Prefixes after which libxml2 once read as markup what the guard took for a comment, a
  // processing instruction, a doctype or raw text, so that none of its limits applied: each is
  // followed by one element of many attributes, all different, which libxml2 alone reads in time
  // quadratic in their number.
  const std::string unique_attributes = attributes + ">a</div>";
  const auto behind = [&](const char* prefix) { return prefix + unique_attributes; };
  return {
      {"--!> ending a comment", behind("<!-- note --!>")},
      {"<? without a name", behind("<? ")},
      {"a doctype with > in a quoted literal", behind("<!DOCTYPE x SYSTEM \"><!--\">")},
      {"<script></head>", behind("<script></head>")},
      {"<script><noscript>", behind("<script><noscript>")},
      {"<style><body>", behind("<style><body>")},
      {"<style><frameset>", behind("<style><frameset>")},
      {"<script></scriptx><!--</script>", behind("<script></scriptx><!--</script>")},
      {"unclosed titles with markup", page_of("", "<title>x</p>")},
      {"unclosed titles", page_of("", "<title>a")},
      {"a title with false ends", page_of("<title>", "a</titlex")},
      {"unclosed text areas", page_of("", "<textarea>a")},
      {"scripts and styles with false ends", page_of("", "<script>a</scriptx><style>b</stylex>")},
      {"an unclosed script", page_of("<script>", "a</p>")},
      {"comments", page_of("", "<!-a<!--b-->")},
      {"an unclosed comment", page_of("<!--", "a-- >")},
      // libxml2 compares an end tag with each open element (up to kMaxMarkupDepth of them) and
      // looks up the priority of each: a bounded cost per tag, about 20 times an ordinary page's.
      {"end tags that close nothing", page_of("<b><div>" + repeat("<i>", 236), "</b>"), 50},
      {"deep nesting", page_of("", "<div>a")},
      {"one tag of many attributes", attributes + ">a</div>"},
      {"one attribute name of many pieces", pieces + ">a</div>"},
  };
}

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_of(const std::function<void(const std::string&)>& read, const std::string& page) {
  const double start = thread_seconds();
  read(page);
  return thread_seconds() - start;
}

enum class Reader { Guard, Parser };

// Each hostile shape costs `read` at most its bound times what the ordinary page does. Each side
// counts its fastest of a few rounds; the shape's rounds stop at the first one within the bound,
// or at one far beyond it.
void expect_linear(const char* name, Reader reader,
                   const std::function<void(const std::string&)>& read) {
  const std::string ordinary = ordinary_page();
  for (const Shape& shape : hostile_shapes()) {
    // The ordinary page is read again beside each shape, so the two share the machine's state.
    double base = seconds_of(read, ordinary);
    for (int i = 1; i < kRounds; ++i) base = std::min(base, seconds_of(read, ordinary));
    const double limit = (reader == Reader::Guard ? kBound : shape.parser_bound) * base;
    double best = seconds_of(read, shape.page);
    for (int i = 1; i < kRounds && best > limit && best < 4 * limit; ++i) {
      best = std::min(best, seconds_of(read, shape.page));
    }
    std::printf("%s, %s: %.2f x an ordinary page\n", name, shape.name, best / base);
    EXPECT_LE(best, limit) << name << ", " << shape.name << ": " << best / base
                           << " x an ordinary page";
  }
}

TEST(LinearTime, TheMarkupGuardReadsEveryShapeInLinearTime) {
  expect_linear("markup guard", Reader::Guard,
                [](const std::string& page) { (void)guard_markup(page); });
}

TEST(LinearTime, ThePageExtractorReadsEveryShapeInLinearTime) {
  expect_linear("page extractor", Reader::Parser, [](const std::string& page) {
    (void)extract_page_content("https://page.example/", page);
  });
}

TEST(LinearTime, TheSearchPageParserReadsEveryShapeInLinearTime) {
  expect_linear("search page parser", Reader::Parser,
                [](const std::string& page) { (void)parse_duckduckgo_html(page, 5); });
}

}  // namespace
}  // namespace tavrix::web
