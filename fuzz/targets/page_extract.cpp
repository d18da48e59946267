// The page extractor on any bytes. Properties: the address comes back as given; at most 12
// headings, none empty or with white space at its ends; the text holds at most 3500 characters
// in at most 40 lines, valid UTF-8 without NUL, each line (a cut last one too) without white
// space at its ends or doubled inside, and each line but a cut last one longer than 28 bytes (a
// cut text holds 3500 characters, or 3499 when the cut fell just after a space or a newline); at
// most 10 price offers, each with one of the four currencies agreeing with the sign or code its
// matched text starts with, a context of at most 140 characters that starts the paragraph (a
// line of the text when the text was not cut); fetched_at is an RFC 3339 time with the offset
// "+00:00".
// Deep pages keep their text: the first bytes of the input also shape a page nested beyond the
// parser's depth limit (how deep, in which elements, with how many end tags that close nothing
// inside, what comes before the page, which misplaced html or body start tags come inside the
// nesting, and words taken from the input), whose paragraph inside the nesting and paragraph
// after it are the lines of its text.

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

// Elements to nest: each opens and closes as written (no element a parser reads as raw text or
// closes on its own when the same opens inside it).
struct Nesting {
  const char* open;
  const char* close;
};
constexpr Nesting kNestings[] = {
    {"<div>", "</div>"},
    {"<span>", "</span>"},
    {"<section>", "</section>"},
    {"<b>", "</b>"},
    {"<em>", "</em>"},
    {"<font>", "</font>"},
    {"<blockquote>", "</blockquote>"},
    {"<article>", "</article>"},
    {"<table><tr><td>", "</td></tr></table>"},
    {"<div><span>", "</span></div>"},
};
constexpr const char* kStrayEndTags[] = {"</span>", "</b>", "</p>", "</x-y>", "</table>", "</li>"};
// What comes before the page: the shapes that a guard and a parser each reading the page once
// read differently.
constexpr const char* kPrefixes[] = {
    "",
    "<!-- note --!>",
    "<? note ?>",
    "<!DOCTYPE x SYSTEM \"><!--\">",
    "<script></head>",
    "<script></html>",
    "<script><noscript>",
    "<style><body>",
    "<style><frameset>",
    "<script></scriptx><!--</script>",
};
// Start tags the parser drops inside a page (and then ignores as many end tags of their names).
constexpr const char* kMisplaced[] = {"", "<body>", "<html>", "<head>", "<body></body>"};

// Letters and spaces of the input, as words to put in the paragraphs.
std::string words_of(std::string_view bytes) {
  std::string words;
  for (const char c : bytes.substr(0, 40)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) words += c;
    if (c == ' ' && !words.empty() && words.back() != ' ') words += ' ';
  }
  return std::string(base::trim(words));
}

// A page nested deeper than the parser reads, shaped by the first bytes of `input`; its two
// paragraphs, the one inside the nesting and the one after it, go to `inside` and `after`.
std::string deep_page(tavrix::fuzz::ByteReader input, std::string& inside, std::string& after) {
  const std::size_t low = input.byte();
  const std::size_t depth = 241 + ((input.byte() << 8) | low) % 1000;
  const Nesting& nesting = kNestings[input.byte() % std::size(kNestings)];
  const std::size_t strays = input.byte() % 64;
  const char* stray = kStrayEndTags[input.byte() % std::size(kStrayEndTags)];
  const char* prefix = kPrefixes[input.byte() % std::size(kPrefixes)];
  const std::uint8_t misplacing = input.byte();
  const char* misplaced = kMisplaced[misplacing % std::size(kMisplaced)];
  const std::size_t every = 1 + misplacing / std::size(kMisplaced);
  const std::string words = words_of(input.rest());
  const std::string tail = words.empty() ? "" : " " + words;
  inside = "The paragraph inside the deepest element" + tail;
  after = "The paragraph after the whole nesting" + tail;
  std::string page = std::string(prefix) + "<html><body><main>";
  for (std::size_t i = 0; i < depth; ++i) {
    page += nesting.open;
    if (i % every == 0) page += misplaced;
  }
  for (std::size_t i = 0; i < strays; ++i) page += stray;
  page += "<p>" + inside + "</p>";
  for (std::size_t i = 0; i < depth; ++i) page += nesting.close;
  return page + "<p>" + after + "</p></main></body></html>";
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

  std::string inside;
  std::string after;
  const std::string deep = deep_page(tavrix::fuzz::ByteReader(data, size), inside, after);
  const std::string deep_text = web::extract_page_content(url, deep).text;
  FUZZ_CHECK(deep_text == inside + "\n" + after, deep_text);
  return 0;
}
