#pragma once

#include <cstddef>
#include <string_view>

#include "tavrix/web/web_records.hpp"

namespace tavrix::web {

inline constexpr std::size_t kMaxHeadings = 12;
inline constexpr std::size_t kMaxParagraphs = 40;
inline constexpr std::size_t kMinParagraphBytes = 29;  // shorter paragraphs do not count
inline constexpr std::size_t kMaxTextChars = 3500;
inline constexpr std::size_t kMaxPriceOffers = 10;
inline constexpr std::size_t kPriceContextChars = 140;

// Reads a page's title, headings, main paragraphs and price mentions. The paragraphs are the
// p and li elements inside main or article and the p elements inside an element with
// role="main", or, when none of those holds more than 28 bytes of text, every p, li and td; each
// is its text with white space collapsed to single spaces. Lengths in characters count Unicode
// scalar values and cuts fall on character boundaries. `html` is UTF-8; invalid sequences and NUL
// read as U+FFFD. Never fails on any input. Any thread; work is linear in the size of the page.
WebPageExtract extract_page_content(std::string_view url, std::string_view html);

}  // namespace tavrix::web
