#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrix::web {

// One attribute of a start tag as written: its name (at most kMaxMarkupNameChars characters, case
// kept) and its value with character references undecoded.
struct MarkupAttribute {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

// One token of a page.
struct MarkupToken {
  enum class Kind {
    Text,      // text, possibly holding "<" and "&" (references are decoded later)
    StartTag,  // `name`, `attributes`, `self_closing`
    EndTag,    // `name`
    Comment,   // a comment, a bogus comment ("<!x>", "<?x>", "</ x>") or a processing instruction
    End,       // the end of the page; every later call returns it again
  };
  Kind kind = Kind::End;
  std::string_view text;  // Text and RawText: the characters; tags: the name as written
  std::span<const MarkupAttribute> attributes;
  bool self_closing = false;
};

// The most characters of a tag or attribute name: libxml2's HTML parser reads names in pieces of
// this size, and so does this reader (a longer attribute name is several attributes).
inline constexpr std::size_t kMaxMarkupNameChars = 100;

// The one reader of a page's markup: it says where every comment, tag, attribute and text is, and
// the page is handed to libxml2 only in a form written from its tokens (markup_guard.hpp), so no
// part of the page is ever read two ways. It reads as browsers do where they agree with libxml2's
// HTML parser and where a page's text is at stake, and as that parser does for the shape of tags:
// - Comments end at the first "-->" or "--!>" ("<!-->" and "<!--->" are whole comments) or at the
//   end of the page. "<?", "<!" not followed by "--" or DOCTYPE, and "</" followed by neither a
//   letter nor ">" start a bogus comment that ends at the next ">"; "</>" is nothing.
// - A doctype ends at the first ">" outside the quoted identifiers that may follow its SYSTEM or
//   PUBLIC keyword, so a ">" or "<!--" inside them hides nothing.
// - A tag starts with "<" (or "</") and a letter; names are letters, digits and ":-_.", read in
//   pieces of kMaxMarkupNameChars; an attribute value is quoted (up to the same quote) or runs to
//   a blank or ">"; anything else in a tag is skipped up to a blank or its end; a start tag ends
//   at ">" or "/>", an end tag at the next ">"; either may run to the end of the page.
// - A title holds raw text up to "</title" followed by a blank, "/", ">" or the end of the page;
//   with no such end tag after it, its content is read as markup.
// - The content of a script or a style is read through the raw_ calls, by the caller that knows
//   which elements are open (see markup_guard.cpp): raw text up to "</script" or "</style" (any
//   case, whatever follows), and where each stretch of it starts, an end tag, or a start tag that
//   closes the element, as libxml2's HTML parser reads it.
// Only the first `max_attributes` attributes of a start tag are kept; the others are read and
// dropped. Each call reads a stretch of the page that no other call reads, and the searches for
// the end of a title remember where none was found: the whole page costs time linear in its size.
// `markup` must outlive the reader and its tokens.
class MarkupTokens {
 public:
  MarkupTokens(std::string_view markup, std::size_t max_attributes);

  MarkupToken next();

  // For the content of a script or style element, after its start tag:
  // The end tag at the reading position, consumed: its name as written, or an empty name for a
  // "</" that no name follows (the "</" alone is consumed). nullopt when no "</" is there.
  std::optional<std::string_view> raw_end_tag();
  // The name of a start tag at the reading position as libxml2 looks it up to see whether it
  // closes the element (letters, digits and ":-_", at most kMaxMarkupNameChars), not consumed;
  // empty when none starts there.
  [[nodiscard]] std::string_view raw_start_tag_name() const;
  // The raw text from the reading position up to the next "</" followed by `element` (lower case)
  // in any case, or to the end of the page.
  std::string_view raw_text(std::string_view element);
  [[nodiscard]] bool at_end() const { return pos_ >= in_.size(); }

 private:
  enum class Content { Markup, Title };

  MarkupToken text_run();
  MarkupToken start_tag(std::size_t lt);
  MarkupToken end_tag(std::size_t lt);
  // What starts with "<" at `lt`: how long a markup construct is (0 for a "<" of text).
  std::size_t comment_end(std::size_t lt) const;
  std::size_t doctype_end(std::size_t lt) const;
  std::size_t name_end(std::size_t pos) const;
  std::size_t title_end(std::size_t from);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t max_attributes_;
  Content content_ = Content::Markup;
  std::vector<MarkupAttribute> attributes_;
  std::size_t no_title_end_from_;  // no title end tag at or after it
};

}  // namespace tavrix::web
