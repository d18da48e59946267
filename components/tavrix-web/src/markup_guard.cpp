#include "markup_guard.hpp"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrix::web {
namespace {

constexpr std::uint32_t kNoName = UINT32_MAX;
constexpr std::size_t kNotOpen = SIZE_MAX;
// libxml2's HTML parser reads at most this many characters of a tag or attribute name; the
// characters after them start the next attribute.
constexpr std::size_t kMaxNameChars = 100;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The parser's blanks.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Characters of a tag or attribute name after the first, as libxml2's HTML parser reads them.
bool is_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' ||
         c == '.';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts, at `pos`, with `word` (lower case) in any case.
bool starts_with_nocase(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// The first "</name" (any case) at or after `from`, or npos.
std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 2)) {
    if (starts_with_nocase(text, at + 2, name)) return at;
  }
  return std::string_view::npos;
}

// Where an end tag of an element closes the open elements up to it: libxml2 does not close
// across an element of a higher priority (a </span> leaves an open <div> and what is inside it).
// Every element not named here has the priority kDefaultPriority.
constexpr int kDefaultPriority = 100;
struct Priority {
  std::string_view name;
  int priority;
};
constexpr Priority kPriorities[] = {
    {"div", 150},   {"td", 160},    {"th", 160},   {"tr", 170},   {"thead", 180}, {"tbody", 180},
    {"tfoot", 180}, {"table", 190}, {"head", 200}, {"body", 200}, {"html", 220},
};
// The priorities above the default, rising.
constexpr int kRaisedPriorities[] = {150, 160, 170, 180, 190, 200, 220};
constexpr std::size_t kRaisedLevels = std::size(kRaisedPriorities);

int end_priority(std::string_view name) {
  for (const Priority& p : kPriorities) {
    if (p.name == name) return p.priority;
  }
  return kDefaultPriority;
}

// The index of `priority` in kRaisedPriorities, or kRaisedLevels for the default.
std::size_t raised_level(int priority) {
  return static_cast<std::size_t>(std::ranges::find(kRaisedPriorities, priority) -
                                  std::begin(kRaisedPriorities));
}

// Elements that a start tag of the same name closes (the others nest in themselves).
bool closes_itself(std::string_view name) {
  static constexpr std::string_view kNames[] = {"a", "colgroup", "form", "li", "option",
                                                "p", "tbody",    "td",   "th", "tr"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

// One pass over the markup, following the open elements as libxml2 will.
class Guard {
 public:
  Guard(std::string_view markup, std::string& out) : in_(markup), out_(out) {}

  // The markup rewritten into `out`, or `in_` itself when nothing changed.
  std::string_view run() {
    std::size_t pos = 0;
    while (pos < in_.size()) {
      const std::size_t lt = in_.find('<', pos);
      if (lt == std::string_view::npos || lt + 1 >= in_.size()) break;
      pos = markup_at(lt);
    }
    if (!changed_) return in_;
    out_.append(in_.substr(copied_));
    return out_;
  }

 private:
  struct Name {
    std::string text;  // lower case, NUL-terminated for libxml2
    bool is_void = false;
    bool closes_itself = false;
    int priority = kDefaultPriority;
    std::size_t level = kRaisedLevels;  // of its priority
    std::size_t innermost = kNotOpen;   // the position of its innermost open element
    std::size_t closed_early = 0;       // its end tags still to leave out
  };

  // One open element.
  struct Open {
    std::uint32_t name;
    std::size_t outer = kNotOpen;  // the position of the next open element of its name outwards
  };

  // Writes `text` in place of the `length` bytes of markup at `at`, past any earlier change.
  void replace(std::size_t at, std::size_t length, std::string_view text) {
    if (!changed_) {
      changed_ = true;
      out_.clear();
      out_.reserve(in_.size() + in_.size() / 8);
    }
    out_.append(in_.substr(copied_, at - copied_));
    out_.append(text);
    copied_ = at + length;
  }

  // Reads what starts with "<" at `lt`; returns where reading goes on.
  std::size_t markup_at(std::size_t lt) {
    const char next = in_[lt + 1];
    if (next == '!') {
      if (in_.compare(lt, 4, "<!--") == 0) {
        const std::size_t end = in_.find("-->", lt + 4);
        return end == std::string_view::npos ? in_.size() : end + 3;
      }
      if (starts_with_nocase(in_, lt + 2, "doctype")) return after_gt(lt + 2);
      return lt + 1;  // a "<" of text
    }
    if (next == '?') return after_gt(lt + 2);
    if (next == '/') {
      if (lt + 2 < in_.size() &&
          (is_ascii_letter(in_[lt + 2]) || in_[lt + 2] == '_' || in_[lt + 2] == ':')) {
        return end_tag(lt);
      }
      return lt + 2;
    }
    if (is_ascii_letter(next) || next == '_' || next == ':') return start_tag(lt);
    return lt + 1;
  }

  std::size_t after_gt(std::size_t from) const {
    const std::size_t gt = in_.find('>', from);
    return gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  // The name at `pos` (lower case), interned; `pos` moves past it.
  std::uint32_t read_name(std::size_t& pos) {
    const std::size_t start = pos;
    pos = name_end(pos);
    const std::string_view raw = in_.substr(start, pos - start);
    // Runs of one name are common (nested divisions, list items): the last one is tried first.
    if (last_ != kNoName && raw.size() == names_[last_].text.size() &&
        starts_with_nocase(raw, 0, names_[last_].text)) {
      return last_;
    }
    scratch_.clear();
    for (const char c : raw) scratch_ += ascii_lower(c);
    if (const auto found = ids_.find(scratch_); found != ids_.end()) {
      last_ = found->second;
      return last_;
    }
    last_ = static_cast<std::uint32_t>(names_.size());
    Name name{scratch_};
    const htmlElemDesc* desc = htmlTagLookup(reinterpret_cast<const xmlChar*>(name.text.c_str()));
    name.is_void = desc != nullptr && desc->empty != 0;
    name.closes_itself = closes_itself(name.text);
    name.priority = end_priority(name.text);
    name.level = raised_level(name.priority);
    names_.push_back(std::move(name));
    ids_.emplace(scratch_, last_);
    return last_;
  }

  // Whether a start tag `opening` makes libxml2 close the open element `open`.
  bool closes(std::uint32_t opening, std::uint32_t open) {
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

  // Where a tag or attribute name starting at `pos` ends, as libxml2 reads it.
  std::size_t name_end(std::size_t pos) const {
    const std::size_t limit = std::min(in_.size(), pos + kMaxNameChars);
    while (pos < limit && is_name_char(in_[pos])) ++pos;
    return pos;
  }

  // A start tag's attributes as libxml2 reads them.
  struct Attributes {
    std::size_t close = 0;  // where its ">" or "/>" starts (the end of the markup: none)
    std::size_t end = 0;    // after its ">" or "/>"
    bool self_closing = false;
    // Where the attribute after the first kMaxMarkupAttributes starts; npos when there is none.
    std::size_t excess = std::string_view::npos;
  };

  // Reads a start tag's attributes from `pos` (after its name) up to the end of the tag.
  Attributes read_attributes(std::size_t pos) const {
    Attributes tag;
    std::size_t count = 0;
    while (pos < in_.size()) {
      const char c = in_[pos];
      if (c == '>' || (c == '/' && pos + 1 < in_.size() && in_[pos + 1] == '>')) {
        tag.self_closing = c == '/';
        tag.close = pos;
        tag.end = pos + (tag.self_closing ? 2 : 1);
        return tag;
      }
      if (is_blank(c)) {
        ++pos;
        continue;
      }
      if (!is_ascii_letter(c) && c != '_' && c != ':' && c != '.') {
        // Not a name: skipped up to a blank or the end of the tag.
        while (pos < in_.size() && !is_blank(in_[pos]) && in_[pos] != '>' &&
               !(in_[pos] == '/' && pos + 1 < in_.size() && in_[pos + 1] == '>')) {
          ++pos;
        }
        continue;
      }
      if (++count == kMaxMarkupAttributes + 1) tag.excess = pos;
      pos = name_end(pos);
      std::size_t after = pos;
      while (after < in_.size() && is_blank(in_[after])) ++after;
      if (after >= in_.size() || in_[after] != '=') continue;
      pos = after + 1;
      while (pos < in_.size() && is_blank(in_[pos])) ++pos;
      if (pos < in_.size() && (in_[pos] == '"' || in_[pos] == '\'')) {
        const std::size_t close = in_.find(in_[pos], pos + 1);
        pos = close == std::string_view::npos ? in_.size() : close + 1;
      } else {
        while (pos < in_.size() && !is_blank(in_[pos]) && in_[pos] != '>') ++pos;
      }
    }
    tag.close = tag.end = in_.size();
    return tag;
  }

  std::size_t start_tag(std::size_t lt) {
    std::size_t pos = lt + 1;
    const std::uint32_t name = read_name(pos);
    const Attributes tag = read_attributes(pos);

    // The open elements this start tag closes.
    while (!open_.empty() && closes(name, open_.back().name)) pop_open();
    const bool opens = !tag.self_closing && !names_[name].is_void;
    if (opens) {
      if (open_.size() >= kMaxMarkupDepth) make_room(lt);
      push_open(name);
    }
    if (tag.excess != std::string_view::npos) replace(tag.excess, tag.close - tag.excess, "");
    if (!opens) return tag.end;

    const std::string_view text = names_[name].text;
    if (text == "script" || text == "style") {
      // Raw text up to the end tag, which is read next; without one, the rest is raw text and
      // the guard is done, so no stretch of markup is searched twice.
      const std::size_t close = find_end_tag(in_, tag.end, text);
      return close == std::string_view::npos ? in_.size() : close;
    }
    if (text == "title") return title_content(tag.end);
    return tag.end;
  }

  // Closes the innermost open element before `at`, so that the element opening there comes
  // beside it; that element's own end tag is left out when it comes.
  void make_room(std::size_t at) {
    const std::uint32_t innermost = open_.back().name;
    scratch_.assign("</").append(names_[innermost].text).append(">");
    replace(at, 0, scratch_);
    pop_open();
    ++names_[innermost].closed_early;
  }

  void push_open(std::uint32_t name) {
    Name& named = names_[name];
    open_.push_back({name, named.innermost});
    named.innermost = open_.size() - 1;
    if (named.level < kRaisedLevels) raised_[named.level].push_back(open_.size() - 1);
  }

  void pop_open() {
    const Open& open = open_.back();
    Name& named = names_[open.name];
    named.innermost = open.outer;
    if (named.level < kRaisedLevels) raised_[named.level].pop_back();
    open_.pop_back();
  }

  // The first end tag of a title at or after `from`: "</title" followed by a blank, "/" or ">"
  // (not "</titles>"), or the end of the markup; npos when there is none. The search goes on
  // after the title when there is none, so a page of unclosed titles would be read once per
  // title: where none was found is remembered, and every later title is answered at once.
  std::size_t title_end(std::size_t from) {
    if (no_title_end_from_ <= from) return std::string_view::npos;
    std::size_t close = from;
    for (;;) {
      close = find_end_tag(in_, close, "title");
      if (close == std::string_view::npos) break;
      const std::size_t after = close + 7;
      if (after >= in_.size() || is_blank(in_[after]) || in_[after] == '/' || in_[after] == '>') {
        return close;
      }
      close = after;
    }
    no_title_end_from_ = from;
    return std::string_view::npos;
  }

  // A title's content up to "</title>" as raw text: its "<" escaped.
  std::size_t title_content(std::size_t from) {
    const std::size_t close = title_end(from);
    if (close == std::string_view::npos) return from;  // left to the parser's repairs
    for (std::size_t at = in_.find('<', from); at < close; at = in_.find('<', at + 1)) {
      replace(at, 1, "&lt;");
    }
    return close;
  }

  std::size_t end_tag(std::size_t lt) {
    std::size_t pos = lt + 2;
    const std::uint32_t name = read_name(pos);
    const std::size_t end = after_gt(pos);
    if (names_[name].closed_early > 0) {
      --names_[name].closed_early;
      replace(lt, end - lt, " ");
      return end;
    }
    // The innermost open element of that name closes, with every element inside it, unless
    // one of those has a higher priority. Each check looks at the innermost open element of a
    // name or of a priority, so no end tag walks the open elements.
    const Name& named = names_[name];
    if (named.innermost == kNotOpen) return end;
    for (std::size_t level = 0; level < kRaisedLevels; ++level) {
      if (kRaisedPriorities[level] > named.priority && !raised_[level].empty() &&
          raised_[level].back() > named.innermost) {
        return end;
      }
    }
    const std::size_t closed = named.innermost;
    while (open_.size() > closed) pop_open();
    return end;
  }

  std::string_view in_;
  std::string& out_;
  std::size_t copied_ = 0;  // bytes of `in_` written to `out_` or replaced
  bool changed_ = false;
  std::vector<Open> open_;  // innermost last
  // The positions of the open elements of each raised priority, innermost last.
  std::array<std::vector<std::size_t>, kRaisedLevels> raised_;
  std::vector<Name> names_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::uint64_t, bool> closing_;
  std::uint32_t last_ = kNoName;  // the name read last
  std::string scratch_;
  std::size_t no_title_end_from_ = std::string_view::npos;  // no title end tag after it
};

}  // namespace

std::string_view guard_markup(std::string_view markup, std::string& storage) {
  return Guard(markup, storage).run();
}

}  // namespace tavrix::web
