// The one reader of a page's markup on any bytes (as a page is handed to it: invalid UTF-8 and
// NUL replaced). Properties: libxml2's HTML parser, reading the markup the guard wrote, opens and
// closes exactly the elements the guard's trace says, in the same order, so the two never read
// the page differently; every script and style element it makes has its content to take back; it
// never holds more open elements than kMaxParserDepth.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clean_text.hpp"
#include "fuzz_support.hpp"
#include "html_document.hpp"
#include "markup_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = tavrix::web;
  std::string storage;
  const std::string_view page = web::clean_text(tavrix::fuzz::as_text(data, size), storage);

  std::vector<std::string> guard;
  const web::GuardedMarkup guarded = web::guard_markup(page, &guard);
  const std::vector<std::string> parser = web::parser_trace(guarded.markup);
  FUZZ_CHECK(guard == parser, guarded.markup);

  const auto raw_elements = std::ranges::count_if(
      parser, [](const std::string& event) { return event == "+script" || event == "+style"; });
  FUZZ_CHECK(static_cast<std::size_t>(raw_elements) == guarded.raw_texts.size(), guarded.markup);

  std::size_t depth = 0;
  for (const std::string& event : parser) {
    depth = event[0] == '+' ? depth + 1 : depth - 1;
    FUZZ_CHECK(depth <= web::kMaxParserDepth, guarded.markup);
  }
  return 0;
}
