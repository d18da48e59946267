/*
 * Cuts a page into tokens that are views of its characters, moving one reading position, pos_,
 * forward through it. next() picks the kind of token from the characters after a "<"; helpers such
 * as comment_end and doctype_end find where a construct stops, and pos_ is then set there. The
 * start tag of a title leaves a note in content_ that the following next() acts on. Scripts and
 * styles leave no such note: the caller has to turn to the raw_ calls after their start tag, or
 * next() reads their content as markup. A construct that is never closed runs to in_.size()
 * instead of failing.
 */
#include "markup_tokens.hpp"

#include <algorithm>

namespace tavrix::web {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Compares ranges instead of using the locale, so the bytes of a multi-byte UTF-8 character are
// never letters.
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The blanks of libxml2's HTML parser, which end attribute values and separate attributes.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' ||
         c == '.';
}
// Narrower than is_name_char: a digit or "-" may continue an attribute name but not start one.
bool is_attribute_name_start(char c) {
  return is_ascii_letter(c) || c == '_' || c == ':' || c == '.';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` holds, at `pos`, `word` (lower case) in any case.
bool starts_with_nocase(std::string_view text, std::size_t pos, std::string_view word) {
  // The position is checked first because the unsigned subtraction would wrap for one past the
  // end.
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

bool equals_nocase(std::string_view text, std::string_view word) {
  return text.size() == word.size() && starts_with_nocase(text, 0, word);
}

MarkupToken make_token(MarkupToken::Kind kind, std::string_view text = {}) {
  MarkupToken token;
  token.kind = kind;
  token.text = text;
  return token;
}

}  // namespace

MarkupTokens::MarkupTokens(std::string_view markup, std::size_t max_attributes)
    : in_(markup), max_attributes_(max_attributes), no_title_end_from_(kNone) {}

MarkupToken MarkupTokens::next() {
  if (content_ == Content::Title) {
    // Reset before the search, so a title that is empty or has no end tag falls through to the
    // markup loop below, and no empty Text token is returned.
    content_ = Content::Markup;
    const std::size_t close = title_end(pos_);
    if (close != kNone && close > pos_) {
      MarkupToken token = make_token(MarkupToken::Kind::Text, in_.substr(pos_, close - pos_));
      pos_ = close;
      return token;
    }
  }
  const auto after_gt = [&](std::size_t from) {
    const std::size_t gt = in_.find('>', from);
    return gt == kNone ? in_.size() : gt + 1;
  };
  while (pos_ < in_.size()) {
    const std::size_t lt = pos_;
    if (in_[lt] != '<' || lt + 1 == in_.size()) return text_run();
    const char next = in_[lt + 1];
    if (next == '!') {
      if (in_.compare(lt, 4, "<!--") == 0) {
        pos_ = comment_end(lt);
        return make_token(MarkupToken::Kind::Comment);
      }
      if (starts_with_nocase(in_, lt + 2, "doctype")) {
        // A doctype yields no token, so reading goes on behind it; a bogus comment does yield one,
        // which keeps the texts around it apart.
        pos_ = doctype_end(lt);
        continue;
      }
      pos_ = after_gt(lt + 2);
      return make_token(MarkupToken::Kind::Comment);
    }
    if (next == '?') {
      pos_ = after_gt(lt + 2);
      return make_token(MarkupToken::Kind::Comment);
    }
    if (next == '/') {
      if (lt + 2 == in_.size()) return text_run();
      if (is_ascii_letter(in_[lt + 2])) return end_tag(lt);
      if (in_[lt + 2] == '>') {
        pos_ = lt + 3;
        continue;
      }
      pos_ = after_gt(lt + 2);
      return make_token(MarkupToken::Kind::Comment);
    }
    if (is_ascii_letter(next)) return start_tag(lt);
    return text_run();
  }
  return make_token(MarkupToken::Kind::End);
}

// Text up to the next "<" that starts markup; the character at pos_ is text whatever it is.
MarkupToken MarkupTokens::text_run() {
  // Has to agree with the cases of next() that do not end in text_run(). In "a < b<i>" the first
  // "<" is followed by a blank and stays text, so the run is "a < b".
  const auto starts_markup = [&](std::size_t lt) {
    if (lt + 1 >= in_.size()) return false;
    const char next = in_[lt + 1];
    return next == '!' || next == '?' || is_ascii_letter(next) ||
           (next == '/' && lt + 2 < in_.size());
  };
  // Searching from pos_ + 1 makes each run at least one character long, so next() moves on even
  // from a "<" that starts nothing.
  std::size_t lt = in_.find('<', pos_ + 1);
  while (lt != kNone && !starts_markup(lt)) lt = in_.find('<', lt + 1);
  const std::size_t end = lt == kNone ? in_.size() : lt;
  MarkupToken token = make_token(MarkupToken::Kind::Text, in_.substr(pos_, end - pos_));
  pos_ = end;
  return token;
}

std::optional<std::string_view> MarkupTokens::raw_end_tag() {
  if (in_.compare(pos_, 2, "</") != 0) return std::nullopt;
  const std::size_t from = pos_ + 2;
  if (from >= in_.size() || !is_attribute_name_start(in_[from])) {
    // The two characters are consumed even without a name, so a caller looping over raw content
    // gets past them.
    pos_ = from;
    return std::string_view();
  }
  const std::size_t name_stop = name_end(from);
  const std::size_t gt = in_.find('>', name_stop);
  pos_ = gt == kNone ? in_.size() : gt + 1;
  return in_.substr(from, name_stop - from);
}

std::string_view MarkupTokens::raw_start_tag_name() const {
  if (pos_ + 1 >= in_.size() || in_[pos_] != '<' || !is_ascii_letter(in_[pos_ + 1])) return {};
  const std::size_t from = pos_ + 1;
  const std::size_t limit = std::min(in_.size(), from + kMaxMarkupNameChars);
  std::size_t stop = from;
  while (stop < limit && is_name_char(in_[stop]) && in_[stop] != '.') ++stop;
  return in_.substr(from, stop - from);
}

std::string_view MarkupTokens::raw_text(std::string_view element) {
  // A caller tries raw_end_tag() first: with pos_ already at the element's end tag this returns an
  // empty text and does not move.
  std::size_t at = in_.find("</", pos_);
  while (at != kNone && !starts_with_nocase(in_, at + 2, element)) at = in_.find("</", at + 2);
  const std::size_t end = at == kNone ? in_.size() : at;
  const std::string_view text = in_.substr(pos_, end - pos_);
  pos_ = end;
  return text;
}

MarkupToken MarkupTokens::start_tag(std::size_t lt) {
  MarkupToken token = make_token(MarkupToken::Kind::StartTag);
  std::size_t pos = name_end(lt + 1);
  token.text = in_.substr(lt + 1, pos - lt - 1);
  attributes_.clear();
  std::size_t count = 0;
  const auto skip_blanks = [&] {
    while (pos < in_.size() && is_blank(in_[pos])) ++pos;
  };
  // Reads in_[pos] unchecked, so callers test pos against the size first. A "/" counts only
  // directly before ">".
  const auto at_tag_close = [&] {
    return in_[pos] == '>' || (in_[pos] == '/' && pos + 1 < in_.size() && in_[pos + 1] == '>');
  };
  for (;;) {
    skip_blanks();
    if (pos >= in_.size()) break;  // the tag runs to the end of the page
    if (at_tag_close()) {
      token.self_closing = in_[pos] == '/';
      pos += token.self_closing ? 2 : 1;
      break;
    }
    if (!is_attribute_name_start(in_[pos])) {
      // Not an attribute: skipped up to a blank or the end of the tag.
      while (pos < in_.size() && !is_blank(in_[pos]) && !at_tag_close()) ++pos;
      continue;
    }
    MarkupAttribute attribute;
    const std::size_t name_start = pos;
    pos = name_end(pos);
    // A name of 250 letters comes out as attributes of 100, 100 and 50 letters, and only the last
    // can take the value after "=".
    attribute.name = in_.substr(name_start, pos - name_start);
    skip_blanks();
    if (pos < in_.size() && in_[pos] == '=') {
      ++pos;
      skip_blanks();
      attribute.has_value = true;
      if (pos < in_.size() && (in_[pos] == '"' || in_[pos] == '\'')) {
        // Without a closing quote the value, and the tag with it, takes the rest of the page.
        const std::size_t close = in_.find(in_[pos], pos + 1);
        const std::size_t end = close == kNone ? in_.size() : close;
        attribute.value = in_.substr(pos + 1, end - pos - 1);
        pos = close == kNone ? in_.size() : close + 1;
      } else {
        // A "/" belongs to an unquoted value: in "<a href=x/>" the value is "x/" and the tag is
        // not self-closing.
        const std::size_t start = pos;
        while (pos < in_.size() && !is_blank(in_[pos]) && in_[pos] != '>') ++pos;
        attribute.value = in_.substr(start, pos - start);
      }
    }
    if (count++ < max_attributes_) attributes_.push_back(attribute);
  }
  pos_ = pos;
  // The span points into attributes_, so it is set once the vector has stopped growing, and it
  // holds only until the next start tag is read.
  token.attributes = attributes_;
  if (!token.self_closing && equals_nocase(token.text, "title")) content_ = Content::Title;
  return token;
}

MarkupToken MarkupTokens::end_tag(std::size_t lt) {
  const std::size_t name_stop = name_end(lt + 2);
  MarkupToken token = make_token(MarkupToken::Kind::EndTag, in_.substr(lt + 2, name_stop - lt - 2));
  // Quotes mean nothing here: "</a x='>'>" ends at the first ">", and the "'>" after it is text.
  const std::size_t gt = in_.find('>', name_stop);
  pos_ = gt == kNone ? in_.size() : gt + 1;
  return token;
}

std::size_t MarkupTokens::comment_end(std::size_t lt) const {
  const std::size_t from = lt + 4;
  if (in_.compare(from, 1, ">") == 0) return from + 1;
  if (in_.compare(from, 2, "->") == 0) return from + 2;
  // Steps by one character because dashes may overlap: in "a--->" the "--" at 1 is followed by
  // "-", the one at 2 by ">".
  for (std::size_t at = in_.find("--", from); at != kNone; at = in_.find("--", at + 1)) {
    if (in_.compare(at + 2, 1, ">") == 0) return at + 3;
    if (in_.compare(at + 2, 2, "!>") == 0) return at + 4;
  }
  return in_.size();
}

std::size_t MarkupTokens::doctype_end(std::size_t lt) const {
  std::size_t pos = lt + 9;  // after "<!DOCTYPE"
  const auto skip_blanks = [&] {
    while (pos < in_.size() && is_blank(in_[pos])) ++pos;
  };
  const auto literal = [&] {
    if (pos >= in_.size() || (in_[pos] != '"' && in_[pos] != '\'')) return;
    const std::size_t close = in_.find(in_[pos], pos + 1);
    pos = close == kNone ? in_.size() : close + 1;
  };
  skip_blanks();
  while (pos < in_.size() &&
         (is_name_char(in_[pos]) || static_cast<unsigned char>(in_[pos]) >= 0x80)) {
    ++pos;
  }
  skip_blanks();
  // Quotes protect a ">" only behind a keyword: "<!DOCTYPE html PUBLIC 'a>b'>" ends at its last
  // ">", "<!DOCTYPE html 'a>b'>" at its first.
  if (starts_with_nocase(in_, pos, "system")) {
    pos += 6;
    skip_blanks();
    literal();
  } else if (starts_with_nocase(in_, pos, "public")) {
    pos += 6;
    skip_blanks();
    literal();
    skip_blanks();
    literal();
  }
  const std::size_t gt = in_.find('>', pos);
  return gt == kNone ? in_.size() : gt + 1;
}

std::size_t MarkupTokens::name_end(std::size_t pos) const {
  // none
  const std::size_t limit = std::min(in_.size(), pos + kMaxMarkupNameChars);
  while (pos < limit && is_name_char(in_[pos])) ++pos;
  return pos;
}

// The first end tag of a title at or after `from`: "</title" followed by a blank, "/", ">" or the
// end of the page (not "</titles>"); kNone when there is none. A page of unclosed titles would
// search its rest once per title: where none was found is remembered.
std::size_t MarkupTokens::title_end(std::size_t from) {
  // A miss from position 50 also holds for 80, so that search returns at once. The initial kNone
  // lies above every position, so the first search does run.
  if (no_title_end_from_ <= from) return kNone;
  for (std::size_t at = in_.find("</", from); at != kNone; at = in_.find("</", at + 2)) {
    if (!starts_with_nocase(in_, at + 2, "title")) continue;
    const std::size_t after = at + 7;
    if (after >= in_.size() || is_blank(in_[after]) || in_[after] == '/' || in_[after] == '>') {
      return at;
    }
  }
  no_title_end_from_ = from;
  return kNone;
}

}  // namespace tavrix::web
