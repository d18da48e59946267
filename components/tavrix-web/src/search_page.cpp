#include "tavrix/web/search_page.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "html_document.hpp"
#include "tavrix/base/unicode.hpp"
#include "text_pieces.hpp"
#include "web_url.hpp"

namespace tavrix::web {
namespace {

constexpr std::size_t kNone = SIZE_MAX;

// An element with one of the classes the parser looks for, in document order.
struct Marked {
  xmlNode* node = nullptr;
  std::size_t order = 0;  // position in document order among all elements
  bool has_text = false;  // any non-white-space text below it (links only)
};

struct Result {
  std::size_t link = kNone;     // index into links
  std::size_t snippet = kNone;  // index into snippets
};

// One walk over the document: every ".result" element with its first ".result__a" and first
// ".result__snippet" descendants. Open results still waiting for a link (or a snippet) stay on a
// stack; the next link met belongs to all of them, so nested results cost no rescans.
struct ResultScan {
  std::vector<Result> results;
  std::vector<Marked> links;
  std::vector<Marked> snippets;

  explicit ResultScan(const HtmlDocument& document) {
    struct Frame {
      std::size_t result = kNone;
      std::size_t link = kNone;
      WordCount words;
    };
    std::vector<Frame> frames;
    std::vector<std::size_t> awaiting_link;
    std::vector<std::size_t> awaiting_snippet;
    std::size_t order = 0;
    std::size_t open_links = 0;
    std::string scratch;
    walk_document(
        document,
        [&](xmlNode* node) {
          if (!is_element(node)) {
            if (open_links > 0 && is_text_piece(node) && frames.back().words.words == 0) {
              frames.back().words.add(count_words(node_text(node)));
            }
            return;
          }
          Frame frame;
          const auto classes = attribute(node, "class", scratch);
          if (classes && !classes->empty()) {
            if (has_token(*classes, "result__a")) {
              frame.link = links.size();
              links.push_back({node, order, false});
              ++open_links;
              for (const std::size_t r : awaiting_link) results[r].link = frame.link;
              awaiting_link.clear();
            }
            if (has_token(*classes, "result__snippet")) {
              const std::size_t snippet = snippets.size();
              snippets.push_back({node, order, false});
              for (const std::size_t r : awaiting_snippet) results[r].snippet = snippet;
              awaiting_snippet.clear();
            }
            // Tested after the element's own link and snippet classes: those look at
            // descendants only.
            if (has_token(*classes, "result")) {
              frame.result = results.size();
              results.push_back({});
              awaiting_link.push_back(frame.result);
              awaiting_snippet.push_back(frame.result);
            }
          }
          ++order;
          frames.push_back(frame);
        },
        [&](xmlNode* node) {
          if (!is_element(node)) return;
          const Frame frame = frames.back();
          frames.pop_back();
          if (frame.result != kNone) {
            if (!awaiting_link.empty() && awaiting_link.back() == frame.result) {
              awaiting_link.pop_back();
            }
            if (!awaiting_snippet.empty() && awaiting_snippet.back() == frame.result) {
              awaiting_snippet.pop_back();
            }
          }
          if (frame.link != kNone) {
            links[frame.link].has_text = frame.words.words > 0;
            --open_links;
          }
          if (!frames.empty()) frames.back().words.add(frame.words);
        });
  }
};

// A redirect target decoded from its query may hold control characters ("%00", "%0A"); they
// are written back as escapes, the form an address carries them in, so no result holds a NUL
// or a line break.
std::string escape_controls(std::string text) {
  const auto is_control = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7F';
  };
  if (std::none_of(text.begin(), text.end(), is_control)) return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (is_control(c)) {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The address of a result link: the target of the search engine's redirect when the link is
// one, else the link itself ("https:" put before a scheme-relative one).
std::string resolve_link(std::string_view raw) {
  std::string_view rest = raw;
  while (rest.starts_with("https:")) rest.remove_prefix(6);
  const auto url = parse_web_url("https:" + std::string(rest));
  if (url && url->query) {
    if (auto target = form_value(*url->query, "uddg")) return escape_controls(std::move(*target));
  }
  if (raw.starts_with("//")) return "https:" + std::string(raw);
  return std::string(raw);
}

}  // namespace

std::vector<SearchResultItem> parse_duckduckgo_html(std::string_view html, std::size_t limit) {
  if (limit == 0) return {};
  const HtmlDocument document = HtmlDocument::parse(html);
  const ResultScan scan(document);

  // Which results become items, decided before any text is gathered.
  struct Chosen {
    std::size_t link;
    std::size_t snippet;
    std::string url;
  };
  std::vector<Chosen> chosen;
  std::string scratch;
  for (const Result& result : scan.results) {
    if (chosen.size() == limit) break;
    if (result.link == kNone || !scan.links[result.link].has_text) continue;
    const auto href = attribute(scan.links[result.link].node, "href", scratch);
    std::string url = resolve_link(href.value_or(std::string_view()));
    if (url.empty()) continue;
    chosen.push_back({result.link, result.snippet, std::move(url)});
  }

  // The texts of the chosen links and snippets, each subtree read once.
  std::vector<const Marked*> wanted;
  for (const Chosen& c : chosen) {
    wanted.push_back(&scan.links[c.link]);
    if (c.snippet != kNone) wanted.push_back(&scan.snippets[c.snippet]);
  }
  std::sort(wanted.begin(), wanted.end(),
            [](const Marked* a, const Marked* b) { return a->order < b->order; });
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const Marked* a, const Marked* b) { return a->node == b->node; }),
               wanted.end());
  std::vector<xmlNode*> nodes;
  nodes.reserve(wanted.size());
  for (const Marked* m : wanted) nodes.push_back(m->node);
  std::deque<std::string> storage;
  const std::vector<std::string_view> texts = gather_texts(nodes, Spacing::Joined, storage);
  const auto text_of = [&](const Marked& marked) {
    const auto at =
        std::lower_bound(wanted.begin(), wanted.end(), marked.order,
                         [](const Marked* m, std::size_t order) { return m->order < order; });
    return std::string(base::trim(texts[static_cast<std::size_t>(at - wanted.begin())]));
  };

  std::vector<SearchResultItem> items;
  items.reserve(chosen.size());
  for (Chosen& c : chosen) {
    items.push_back({text_of(scan.links[c.link]), std::move(c.url),
                     c.snippet == kNone ? std::string() : text_of(scan.snippets[c.snippet])});
  }
  return items;
}

}  // namespace tavrix::web
