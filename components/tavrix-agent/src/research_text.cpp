/*
 * Renders one research context as three plain strings: a step summary, a Markdown report and an
 * e-mail body. Each function walks the results in their given order, and the first two then add
 * what was extracted from the pages. Nothing is escaped, so titles, snippets and page text appear
 * exactly as they were retrieved.
 */
#include "research_text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace tavrix::agent {
namespace {

// Appends `write(item)` for each item, with `separator` between two of them.
template <typename Range, typename Write>
void append_joined(std::string& text, const Range& items, std::string_view separator, Write write) {
  // A flag is needed because `text` already holds a heading: its being non-empty doesn't show that
  // an item was written. `write` must append to that same string.
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += separator;
    first = false;
    write(item);
  }
}

}  // namespace

std::string research_summary(const ResearchContext& research) {
  std::string text = fmt::format("Retrieved {} live search results for '{}':\n",
                                 research.results.size(), research.query);
  append_joined(text, research.results, "\n", [&](const web::SearchResultItem& result) {
    fmt::format_to(std::back_inserter(text), "• {} — {}\n  {}", result.title, result.url,
                   result.snippet);
  });
  // The last result ends without a line feed, so each pricing line brings its own in front.
  for (const web::WebPageExtract& page : research.extracts) {
    if (page.price_offers.empty()) continue;
    fmt::format_to(std::back_inserter(text), "\nExtracted pricing from {}: ", page.title);
    append_joined(text, page.price_offers, ", ",
                  [&](const web::ExtractedPriceOffer& offer) { text += offer.matched_text; });
  }
  return text;
}

std::string research_report_markdown(const ResearchContext& research) {
  std::string text = fmt::format("## Research Query: {}\n\n### Sources\n", research.query);
  // The inserter refers to the string itself, not to a position in it, so it stays valid when the
  // string grows or is appended to directly below.
  auto out = std::back_inserter(text);
  for (const web::SearchResultItem& result : research.results) {
    fmt::format_to(out, "- [{}]({}) — {}\n", result.title, result.url, result.snippet);
  }
  for (const web::WebPageExtract& page : research.extracts) {
    fmt::format_to(out, "\n### {}\n{}\n", page.title, page.text);
    // Skipping here keeps the page's text but leaves out an empty price heading.
    if (page.price_offers.empty()) continue;
    text += "\n#### Price Mentions\n";
    for (const web::ExtractedPriceOffer& offer : page.price_offers) {
      fmt::format_to(out, "- **{}**: {}\n", offer.matched_text, offer.context);
    }
  }
  return text;
}

std::string research_email_body(const ResearchContext& research) {
  std::string text = fmt::format("Summary report for '{}':\n\n", research.query);
  append_joined(text, research.results, "\n", [&](const web::SearchResultItem& result) {
    fmt::format_to(std::back_inserter(text), "- {}: {} ({})", result.title, result.snippet,
                   result.url);
  });
  return text;
}

}  // namespace tavrix::agent
