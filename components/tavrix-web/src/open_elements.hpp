#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrix::web {

// A hash of names that looks them up by view, without making a string of each.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// The stack of open elements that libxml2's HTML parser (2.9) keeps while it reads markup made
// only of start tags, end tags, text and empty comments, followed exactly: the elements a start
// tag closes (its table of start tags that close an element: a <p> closes an open <p>, a <li> an
// open <li>), the html, head, body and p elements it adds on its own, the misplaced html, head and
// body start tags it drops (with as many later end tags of those names), the void elements, and
// end tags that close across no element of a higher priority (a </span> leaves an open <div>).
// Every operation costs constant time plus one step per element it opens or closes: no end tag
// walks the stack.
class OpenElements {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNoElement = UINT32_MAX;

  // `trace`, when given, receives "+name" for every element opened and "-name" for every element
  // closed, in order: what libxml2 reports to its SAX handler for the same markup.
  explicit OpenElements(std::vector<std::string>* trace = nullptr);

  // The id of the element name `lower` (lower case, at most 100 characters).
  Id intern(std::string_view lower);
  // The id of `lower` when it was interned, else kNoElement (no such element is open).
  [[nodiscard]] Id find(std::string_view lower) const;
  [[nodiscard]] std::string_view name(Id id) const { return names_[id].text; }
  [[nodiscard]] bool is_void(Id id) const { return names_[id].is_void; }
  [[nodiscard]] Id paragraph() const { return p_; }
  // Whether an end tag of the element `id` may be ignored by libxml2 however it stands (html,
  // head and body, after a misplaced start tag of one of them).
  [[nodiscard]] bool is_document_part(Id id) const {
    return id == html_ || id == head_ || id == body_;
  }

  [[nodiscard]] std::size_t depth() const { return open_.size(); }
  // The innermost open element, or kNoElement.
  [[nodiscard]] Id current() const { return open_.empty() ? kNoElement : open_.back().name; }
  // Whether text here makes libxml2 open a p element first (no element open, or html or head).
  [[nodiscard]] bool text_needs_paragraph() const;

  // How many more elements are open after a start tag `id` that stays open (`stays_open`) or not,
  // when that tag closes no open element on its own; 0 when it does close one.
  [[nodiscard]] std::size_t growth(Id id, Id prefix, bool stays_open) const;

  enum class Start { Opened, Dropped };
  // Whether a start tag `opening` makes libxml2 close an open element `open` first.
  [[nodiscard]] bool closes(Id opening, Id open) const;

  // A start tag `id`; `prefix` is its name up to a first "." (libxml2 looks that up first), or
  // `id` itself. `closes_at_once` for "/>" (and void elements, which close at once anyway).
  Start start(Id id, Id prefix, bool closes_at_once);
  // An end tag `id`; false when libxml2 leaves everything as it is for it.
  bool end(Id id);
  // The end of the markup: every open element closes.
  void finish();

 private:
  struct Name {
    std::string text;  // lower case, NUL-terminated for libxml2
    bool is_void = false;
    bool closes_itself = false;
    bool head_content = false;  // script, style, meta, link, title, base: imply a head
    bool frames = false;        // noframes, frame, frameset: imply no body
    std::size_t level = 0;      // index of its end-tag priority in kRaisedPriorities, or past it
    std::size_t innermost = SIZE_MAX;  // position of its innermost open element
  };
  struct Open {
    Id name;
    std::size_t outer;  // position of the next open element of its name outwards
  };
  // The end-tag priorities above the default, rising: div, td and th, tr, thead, tbody and
  // tfoot, table, head and body, html.
  static constexpr std::array<int, 7> kRaisedPriorities = {150, 160, 170, 180, 190, 200, 220};
  static constexpr std::size_t kDefaultLevel = kRaisedPriorities.size();

  [[nodiscard]] std::size_t implied_count(Id id) const;
  void imply(Id id);
  void push(Id id);
  void pop();

  std::vector<std::string>* trace_;
  std::vector<Name> names_;
  std::unordered_map<std::string, Id, NameHash, std::equal_to<>> ids_;
  mutable std::unordered_map<std::uint64_t, bool> closing_;
  Id last_ = kNoElement;  // the name interned last
  std::vector<Open> open_;
  // The positions of the open elements of each raised priority, innermost last.
  std::array<std::vector<std::size_t>, kRaisedPriorities.size()> raised_;
  // The names libxml2 treats apart.
  Id html_;
  Id head_;
  Id body_;
  Id p_;
  std::size_t open_bodies_ = 0;
  std::size_t open_heads_ = 0;
  int seen_ = 1;             // 3 once a head opened, 10 once a body did
  std::size_t dropped_ = 0;  // misplaced html, head and body start tags not yet matched
};

}  // namespace tavrix::web
