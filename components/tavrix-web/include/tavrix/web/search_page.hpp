#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tavrix/web/web_records.hpp"

namespace tavrix::web {

// Reads the results of a search page in the search engine's class structure: in document order,
// each ".result" element with a ".result__a" link below it becomes an item (its title the link's
// text pieces joined by single spaces and trimmed, its address the link's "uddg" target when the
// link is the engine's redirect, its snippet the first ".result__snippet" below it); results with
// an empty title or address are dropped, and at most `limit` items are returned (none for 0).
// `html` is UTF-8; invalid sequences and NUL read as U+FFFD. Never fails: markup of any shape
// gives a possibly empty list. Pure; any thread; work is linear in the size of the page.
std::vector<SearchResultItem> parse_duckduckgo_html(std::string_view html, std::size_t limit);

}  // namespace tavrix::web
