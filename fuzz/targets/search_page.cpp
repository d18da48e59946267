// The search-page parser on any bytes. Input: one byte whose low four bits are the limit (0 to
// 15), then the page. Properties: at most `limit` items, none for 0; every item has a title and
// an address; titles and snippets carry no white space at their ends; every text is valid UTF-8
// without NUL; the items for a limit are the first items for any larger limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/web/search_page.hpp"

namespace {

namespace base = tavrix::base;

bool clean(const std::string& text) {
  return base::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

bool trimmed(const std::string& text) {
  return base::trim(text).size() == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  const std::size_t limit = input.byte() & 0x0F;
  const std::string_view page = input.rest();

  const std::vector<tavrix::web::SearchResultItem> items =
      tavrix::web::parse_duckduckgo_html(page, limit);
  FUZZ_CHECK(items.size() <= limit);
  for (const auto& item : items) {
    FUZZ_CHECK(!item.title.empty() && !item.url.empty());
    FUZZ_CHECK(clean(item.title) && clean(item.url) && clean(item.snippet), item.title);
    FUZZ_CHECK(trimmed(item.title) && trimmed(item.snippet), item.title);
  }
  const auto more = tavrix::web::parse_duckduckgo_html(page, 16);
  FUZZ_CHECK(items.size() <= more.size());
  for (std::size_t i = 0; i < items.size(); ++i) FUZZ_CHECK(items[i] == more[i]);
  FUZZ_CHECK(items.size() == limit || items.size() == more.size());
  return 0;
}
