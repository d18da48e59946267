#pragma once

#include <string>
#include <vector>

namespace tavrix::web {

// One result of the search page.
struct SearchResultItem {
  std::string title;    // the result link's text; never empty
  std::string url;      // the target address, the search engine's redirect removed; never empty
  std::string snippet;  // the result's summary; may be empty

  bool operator==(const SearchResultItem&) const = default;
};

// One price mention found in a page paragraph.
struct ExtractedPriceOffer {
  std::string currency;      // "INR", "USD", "GBP" or "EUR"
  std::string matched_text;  // exactly what the price expression matched, such as "$ 1,299.99"
  std::string context;       // the first 140 characters of the paragraph it came from

  bool operator==(const ExtractedPriceOffer&) const = default;
};

// What was read from one page.
struct WebPageExtract {
  std::string url;                    // the page address, as passed in
  std::string title;                  // the title element's text, or the address without one
  std::vector<std::string> headings;  // up to 12 non-empty h1, h2 and h3 texts
  std::string text;                   // main paragraphs joined by newlines, at most 3500 chars
  std::vector<ExtractedPriceOffer> price_offers;  // up to 10, one per paragraph at most
  std::string fetched_at;  // when it was extracted, RFC 3339 UTC with "+00:00"
};

}  // namespace tavrix::web
