#include "tavrix/web/page_extract.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "html_document.hpp"
#include "price_finder.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/base/unicode.hpp"
#include "text_pieces.hpp"

namespace tavrix::web {
namespace {

constexpr std::size_t kNone = SIZE_MAX;

struct Candidate {
  xmlNode* node = nullptr;
  WordCount words;  // filled when the element closes
};

// One walk over the document collecting, in document order, the elements of each selector and
// the word counts of their texts. The main-content selector ("main p, main li, article p,
// article li, [role='main'] p") is tested through counts of the open main, article and
// role="main" ancestors, so each element is tested once, whatever its ancestry.
struct PageScan {
  xmlNode* title = nullptr;
  std::vector<Candidate> main_content;
  std::vector<Candidate> fallback;  // "p, li, td"
  std::vector<Candidate> headings;  // "h1, h2, h3"

  explicit PageScan(const HtmlDocument& document) {
    struct Frame {
      std::size_t main_content = kNone;
      std::size_t fallback = kNone;
      std::size_t heading = kNone;
      bool main = false;
      bool article = false;
      bool role_main = false;
      WordCount words;
    };
    std::vector<Frame> frames;
    std::size_t in_main = 0;
    std::size_t in_article = 0;
    std::size_t in_role_main = 0;
    std::size_t in_candidate = 0;  // open elements whose text is wanted
    std::string scratch;
    walk_document(
        document,
        [&](xmlNode* node) {
          if (!is_element(node)) {
            if (in_candidate > 0 && is_text_piece(node)) {
              frames.back().words.add(count_words(node_text(node)));
            }
            return;
          }
          Frame frame;
          const bool p = has_name(node, "p");
          const bool li = !p && has_name(node, "li");
          const bool td = !p && !li && has_name(node, "td");
          if (((p || li) && (in_main > 0 || in_article > 0)) || (p && in_role_main > 0)) {
            frame.main_content = main_content.size();
            main_content.push_back({node, {}});
          }
          if (p || li || td) {
            frame.fallback = fallback.size();
            fallback.push_back({node, {}});
          } else if (has_name(node, "h1") || has_name(node, "h2") || has_name(node, "h3")) {
            frame.heading = headings.size();
            headings.push_back({node, {}});
          } else if (title == nullptr && has_name(node, "title")) {
            title = node;
          }
          // Ancestors only: an element's own name and role count for its descendants.
          frame.main = has_name(node, "main");
          frame.article = has_name(node, "article");
          const auto role = attribute(node, "role", scratch);
          frame.role_main = role && *role == "main";
          in_main += frame.main ? 1 : 0;
          in_article += frame.article ? 1 : 0;
          in_role_main += frame.role_main ? 1 : 0;
          in_candidate += (frame.fallback != kNone || frame.heading != kNone) ? 1 : 0;
          frames.push_back(frame);
        },
        [&](xmlNode* node) {
          if (!is_element(node)) return;
          const Frame frame = frames.back();
          frames.pop_back();
          in_main -= frame.main ? 1 : 0;
          in_article -= frame.article ? 1 : 0;
          in_role_main -= frame.role_main ? 1 : 0;
          in_candidate -= (frame.fallback != kNone || frame.heading != kNone) ? 1 : 0;
          if (frame.main_content != kNone) main_content[frame.main_content].words = frame.words;
          if (frame.fallback != kNone) fallback[frame.fallback].words = frame.words;
          if (frame.heading != kNone) headings[frame.heading].words = frame.words;
          if (!frames.empty()) frames.back().words.add(frame.words);
        });
  }
};

// The first kMaxParagraphs candidates whose normalised text is longer than 28 bytes.
std::vector<xmlNode*> paragraphs_of(const std::vector<Candidate>& candidates) {
  std::vector<xmlNode*> chosen;
  for (const Candidate& c : candidates) {
    if (chosen.size() == kMaxParagraphs) break;
    if (c.words.normalised_bytes() >= kMinParagraphBytes) chosen.push_back(c.node);
  }
  return chosen;
}

// The paragraphs joined by newlines, cut to kMaxTextChars characters. A cut that falls just
// after a space between words or the newline between paragraphs drops it, so that the last line
// too is normalised: no white space at its end, and no empty line.
std::string joined_text(const std::vector<std::string_view>& paragraphs) {
  std::string text;
  std::size_t left = kMaxTextChars;
  for (std::size_t i = 0; i < paragraphs.size() && left > 0; ++i) {
    if (i > 0) {
      text += '\n';
      --left;
    }
    const std::string_view piece = base::take_scalars(paragraphs[i], left);
    text += piece;
    left -= base::count_scalars(piece);
  }
  if (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

WebPageExtract extract_page_content(std::string_view url, std::string_view html) {
  const HtmlDocument document = HtmlDocument::parse(html);
  const PageScan scan(document);
  std::deque<std::string> storage;

  WebPageExtract extract;
  extract.url = std::string(url);
  if (scan.title != nullptr) {
    xmlNode* const title[] = {scan.title};
    extract.title = std::string(base::trim(gather_texts(title, Spacing::Joined, storage)[0]));
  } else {
    extract.title = std::string(url);
  }

  std::vector<xmlNode*> headings;
  for (const Candidate& c : scan.headings) {
    if (headings.size() == kMaxHeadings) break;
    if (c.words.words > 0) headings.push_back(c.node);
  }
  for (const std::string_view heading : gather_texts(headings, Spacing::Joined, storage)) {
    extract.headings.emplace_back(base::trim(heading));
  }

  std::vector<xmlNode*> chosen = paragraphs_of(scan.main_content);
  if (chosen.empty()) chosen = paragraphs_of(scan.fallback);
  const std::vector<std::string_view> paragraphs =
      gather_texts(chosen, Spacing::Normalised, storage);
  extract.text = joined_text(paragraphs);
  for (const std::string_view paragraph : paragraphs) {
    if (extract.price_offers.size() == kMaxPriceOffers) break;
    if (auto offer = find_price_offer(paragraph)) extract.price_offers.push_back(std::move(*offer));
  }

  extract.fetched_at = base::format_rfc3339(base::utc_now(), base::UtcSuffix::PlusZero);
  return extract;
}

}  // namespace tavrix::web
