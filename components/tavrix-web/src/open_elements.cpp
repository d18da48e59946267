#include "open_elements.hpp"

#include <libxml/HTMLparser.h>

#include <algorithm>

namespace tavrix::web {
namespace {

constexpr std::size_t kNotOpen = SIZE_MAX;

template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
  return std::ranges::find(names, name) != std::end(names);
}

// The end-tag priorities of libxml2's HTML parser above its default of 100.
int end_priority(std::string_view name) {
  struct Priority {
    std::string_view name;
    int priority;
  };
  static constexpr Priority kPriorities[] = {
      {"div", 150},   {"td", 160},    {"th", 160},   {"tr", 170},   {"thead", 180}, {"tbody", 180},
      {"tfoot", 180}, {"table", 190}, {"head", 200}, {"body", 200}, {"html", 220},
  };
  for (const Priority& p : kPriorities) {
    if (p.name == name) return p.priority;
  }
  return 100;
}

}  // namespace

OpenElements::OpenElements(std::vector<std::string>* trace)
    : trace_(trace),
      html_(intern("html")),
      head_(intern("head")),
      body_(intern("body")),
      p_(intern("p")) {}

OpenElements::Id OpenElements::intern(std::string_view lower) {
  // Runs of one name are common (nested divisions, list items): the last one is tried first.
  if (last_ != kNoElement && names_[last_].text == lower) return last_;
  if (const auto found = ids_.find(lower); found != ids_.end()) {
    last_ = found->second;
    return last_;
  }
  const std::string key(lower);
  static constexpr std::string_view kClosesItself[] = {
      "a", "col", "colgroup", "form", "li", "option", "p", "tbody", "td", "th", "tr"};
  static constexpr std::string_view kHeadContent[] = {"script", "style", "meta",
                                                      "link",   "title", "base"};
  static constexpr std::string_view kFrames[] = {"noframes", "frame", "frameset"};
  Name name{key};
  const htmlElemDesc* desc = htmlTagLookup(reinterpret_cast<const xmlChar*>(name.text.c_str()));
  name.is_void = desc != nullptr && desc->empty != 0;
  name.closes_itself = one_of(lower, kClosesItself);
  name.head_content = one_of(lower, kHeadContent);
  name.frames = one_of(lower, kFrames);
  const int priority = end_priority(lower);
  name.level = static_cast<std::size_t>(std::ranges::find(kRaisedPriorities, priority) -
                                        kRaisedPriorities.begin());
  last_ = static_cast<Id>(names_.size());
  names_.push_back(std::move(name));
  ids_.emplace(key, last_);
  return last_;
}

OpenElements::Id OpenElements::find(std::string_view lower) const {
  if (last_ != kNoElement && names_[last_].text == lower) return last_;
  const auto found = ids_.find(lower);
  return found == ids_.end() ? kNoElement : found->second;
}

bool OpenElements::text_needs_paragraph() const {
  return open_.empty() || current() == html_ || current() == head_;
}

// libxml2's table of start tags that close an open element, asked through its one public door:
// htmlAutoCloseTag answers for an element without children whether it closes `open` (and
// answers no for the same name, which the table may say otherwise).
bool OpenElements::closes(Id opening, Id open) const {
  if (opening == open) return names_[open].closes_itself;
  const std::uint64_t key = (std::uint64_t{opening} << 32) | open;
  if (const auto found = closing_.find(key); found != closing_.end()) return found->second;
  xmlNode probe{};
  probe.type = XML_ELEMENT_NODE;
  probe.name = reinterpret_cast<const xmlChar*>(names_[opening].text.c_str());
  const bool result =
      htmlAutoCloseTag(nullptr, reinterpret_cast<const xmlChar*>(names_[open].text.c_str()),
                       &probe) != 0;
  closing_.emplace(key, result);
  return result;
}

// How many elements libxml2 adds before a start tag `id`: html when nothing is open, then a head
// for what belongs in one at the top, or else a body when none was ever opened and neither a
// head nor a body is open (not for frames).
std::size_t OpenElements::implied_count(Id id) const {
  if (id == html_) return 0;
  std::size_t count = 0;
  std::size_t depth = open_.size();
  if (depth == 0) {
    count = 1;
    depth = 1;
  }
  if (id == body_ || id == head_) return count;
  if (depth <= 1 && names_[id].head_content) return count + (seen_ >= 3 ? 0 : 1);
  if (names_[id].frames || seen_ >= 10 || open_bodies_ > 0 || open_heads_ > 0) return count;
  return count + 1;
}

void OpenElements::imply(Id id) {
  if (id == html_) return;
  if (open_.empty()) push(html_);
  if (id == body_ || id == head_) return;
  if (open_.size() <= 1 && names_[id].head_content) {
    if (seen_ < 3) push(head_);
    return;
  }
  if (names_[id].frames || seen_ >= 10 || open_bodies_ > 0 || open_heads_ > 0) return;
  push(body_);
}

std::size_t OpenElements::growth(Id id, Id prefix, bool stays_open) const {
  if (!open_.empty() && (closes(prefix, current()) || closes(id, current()))) return 0;
  const std::size_t implied = implied_count(id);
  const std::size_t depth = open_.size() + implied;
  const bool dropped = (id == html_ && depth > 0) || (id == head_ && depth != 1) ||
                       (id == body_ && open_bodies_ > 0);
  return implied + (dropped || !stays_open ? 0 : 1);
}

OpenElements::Start OpenElements::start(Id id, Id prefix, bool closes_at_once) {
  if (!open_.empty() && closes(prefix, current())) {
    while (!open_.empty() && closes(prefix, current())) pop();
  }
  while (!open_.empty() && closes(id, current())) pop();
  imply(id);
  if ((id == html_ && !open_.empty()) || (id == head_ && open_.size() != 1) ||
      (id == body_ && open_bodies_ > 0)) {
    dropped_ += id == body_ ? open_bodies_ : 1;
    return Start::Dropped;
  }
  push(id);
  if (closes_at_once || names_[id].is_void) pop();
  return Start::Opened;
}

bool OpenElements::end(Id id) {
  if (dropped_ > 0 && (id == html_ || id == head_ || id == body_)) {
    --dropped_;
    return true;
  }
  const std::size_t innermost = names_[id].innermost;
  if (innermost == kNotOpen) return false;
  // Nothing closes when an element of a higher priority is open inside the one named.
  const std::size_t level = names_[id].level;
  const int priority = level < kDefaultLevel ? kRaisedPriorities[level] : 100;
  for (std::size_t l = 0; l < kDefaultLevel; ++l) {
    if (kRaisedPriorities[l] > priority && !raised_[l].empty() && raised_[l].back() > innermost) {
      return false;
    }
  }
  while (open_.size() > innermost) pop();
  return true;
}

void OpenElements::finish() {
  while (!open_.empty()) pop();
}

void OpenElements::push(Id id) {
  Name& named = names_[id];
  if (id == head_) {
    seen_ = std::max(seen_, 3);
    ++open_heads_;
  } else if (id == body_) {
    seen_ = std::max(seen_, 10);
    ++open_bodies_;
  }
  open_.push_back({id, named.innermost});
  named.innermost = open_.size() - 1;
  if (named.level < kDefaultLevel) raised_[named.level].push_back(open_.size() - 1);
  if (trace_ != nullptr) trace_->push_back("+" + named.text);
}

void OpenElements::pop() {
  const Open open = open_.back();
  Name& named = names_[open.name];
  if (open.name == head_) --open_heads_;
  if (open.name == body_) --open_bodies_;
  named.innermost = open.outer;
  if (named.level < kDefaultLevel) raised_[named.level].pop_back();
  open_.pop_back();
  if (trace_ != nullptr) trace_->push_back("-" + named.text);
}

}  // namespace tavrix::web
