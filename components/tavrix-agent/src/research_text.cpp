#include "research_text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tavrix::agent {

std::string research_summary(const ResearchContext& research) {
  std::string text = fmt::format("Retrieved {} live search results for '{}':\n",
                                 research.results.size(), research.query);
  bool first = true;
  for (const web::SearchResultItem& result : research.results) {
    if (!first) text += '\n';
    first = false;
    fmt::format_to(std::back_inserter(text), "• {} — {}\n  {}", result.title, result.url,
                   result.snippet);
  }
  for (const web::WebPageExtract& page : research.extracts) {
    if (page.price_offers.empty()) continue;
    fmt::format_to(std::back_inserter(text), "\nExtracted pricing from {}: ", page.title);
    bool first_offer = true;
    for (const web::ExtractedPriceOffer& offer : page.price_offers) {
      if (!first_offer) text += ", ";
      first_offer = false;
      text += offer.matched_text;
    }
  }
  return text;
}

std::string research_report_markdown(const ResearchContext& research) {
  std::string text = fmt::format("## Research Query: {}\n\n### Sources\n", research.query);
  auto out = std::back_inserter(text);
  for (const web::SearchResultItem& result : research.results) {
    fmt::format_to(out, "- [{}]({}) — {}\n", result.title, result.url, result.snippet);
  }
  for (const web::WebPageExtract& page : research.extracts) {
    fmt::format_to(out, "\n### {}\n{}\n", page.title, page.text);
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
  bool first = true;
  for (const web::SearchResultItem& result : research.results) {
    if (!first) text += '\n';
    first = false;
    fmt::format_to(std::back_inserter(text), "- {}: {} ({})", result.title, result.snippet,
                   result.url);
  }
  return text;
}

}  // namespace tavrix::agent
