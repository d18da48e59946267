// The page extractor on any bytes. Properties: the address comes back as given; at most 12
// headings, none empty or with white space at its ends; the text holds at most 3500 characters
// in at most 40 lines, valid UTF-8 without NUL, each line (a cut last one too) without white
// space at its ends or doubled inside, and each line but a cut last one longer than 28 bytes (a
// cut text holds 3500 characters, or 3499 when the cut fell just after a space or a newline); at
// most 10 price offers, each with one of the four currencies agreeing with the sign or code its
// matched text starts with, a context of at most 140 characters that starts the paragraph (a
// line of the text when the text was not cut); fetched_at is an RFC 3339 time with the offset
// "+00:00".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/web/page_extract.hpp"

namespace {

namespace base = tavrix::base;
namespace web = tavrix::web;

bool clean(const std::string& text) {
  return base::is_valid_utf8(text) && text.find('\0') == std::string::npos;
}

bool normalised(std::string_view line) {
  const auto words = base::split_white_space(line);
  std::size_t length = words.empty() ? 0 : words.size() - 1;
  for (const auto word : words) length += word.size();
  return length == line.size();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

const char* currency_for(std::string_view matched) {
  if (matched.starts_with("₹") || matched.starts_with("INR")) return "INR";
  if (matched.starts_with("$") || matched.starts_with("USD")) return "USD";
  if (matched.starts_with("€")) return "EUR";
  if (matched.starts_with("£")) return "GBP";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url = "https://fuzz.example/page";
  const web::WebPageExtract page =
      web::extract_page_content(url, tavrix::fuzz::as_text(data, size));
  FUZZ_CHECK(page.url == url);
  FUZZ_CHECK(clean(page.title));

  FUZZ_CHECK(page.headings.size() <= web::kMaxHeadings);
  for (const auto& heading : page.headings) {
    FUZZ_CHECK(!heading.empty() && clean(heading) && base::trim(heading).size() == heading.size(),
               heading);
  }

  FUZZ_CHECK(clean(page.text));
  const std::size_t chars = base::count_scalars(page.text);
  FUZZ_CHECK(chars <= web::kMaxTextChars);
  const bool cut = chars + 1 >= web::kMaxTextChars;
  const auto lines = lines_of(page.text);
  FUZZ_CHECK(lines.size() <= web::kMaxParagraphs);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(normalised(lines[i]), lines[i]);
    if (!(cut && i + 1 == lines.size())) {
      FUZZ_CHECK(lines[i].size() >= web::kMinParagraphBytes, lines[i]);
    }
  }

  FUZZ_CHECK(page.price_offers.size() <= web::kMaxPriceOffers);
  for (const auto& offer : page.price_offers) {
    FUZZ_CHECK(clean(offer.matched_text) && clean(offer.context));
    FUZZ_CHECK(offer.currency == currency_for(offer.matched_text), offer.matched_text);
    FUZZ_CHECK(base::count_scalars(offer.context) <= web::kPriceContextChars);
    if (!cut) {
      bool starts_a_line = false;
      for (const auto line : lines)
        starts_a_line = starts_a_line || line.starts_with(offer.context);
      FUZZ_CHECK(starts_a_line, offer.context);
    }
  }

  FUZZ_CHECK(page.fetched_at.ends_with("+00:00"));
  FUZZ_CHECK(base::parse_rfc3339(page.fetched_at).has_value(), page.fetched_at);
  return 0;
}
