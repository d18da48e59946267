#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::web {

// The deepest nesting of elements inside the html and body elements that libxml2's HTML parser
// is handed. It stops the whole parse at 256 levels, dropping everything after the deep part, and
// without that limit an end tag that matches no open element makes it search the whole stack of
// open elements, so a page of a few MiB could keep it busy for hours. Browsers flatten deep pages
// the same way (past 512 levels).
inline constexpr std::size_t kMaxMarkupDepth = 240;

// The most elements the parser ever holds open: kMaxMarkupDepth inside html and body, one more
// above a body opened at the bound (whose end tag the parser may ignore, so it is not closed to
// make room), and a void element for a moment.
inline constexpr std::size_t kMaxParserDepth = kMaxMarkupDepth + 4;
static_assert(kMaxParserDepth < 256, "libxml2 stops parsing past 256 open elements");

// The most attributes of one start tag handed to libxml2's HTML parser. It compares each
// attribute's name with those of every attribute before it in the tag, so a tag of a few hundred
// thousand attributes keeps it busy for minutes; real elements carry a handful.
inline constexpr std::size_t kMaxMarkupAttributes = 100;

// A page rewritten for libxml2's HTML parser.
struct GuardedMarkup {
  // The page in a form libxml2 can read only one way: start tags with their attributes quoted,
  // end tags, text with every "<" written "&lt;", empty comments where comments were; no
  // doctype, processing instruction or raw text.
  std::string markup;
  // The content of every script and style element of `markup`, in document order: the parser is
  // handed them empty, and the tree takes these back.
  std::vector<std::string> raw_texts;
};

// `markup` (valid UTF-8 without NUL) read once by the one reader of markup (MarkupTokens) and
// written out so that libxml2's HTML parser builds the tree that reading means, in time linear in
// the size of the page:
// - The parser's stack of open elements is followed exactly (OpenElements), with the elements it
//   adds on its own and the misplaced start tags it drops, so the depth below is the parser's.
//   An element that would open deeper than kMaxMarkupDepth inside html and body closes the
//   innermost open element first, and so opens beside it, as browsers flatten deep pages; the
//   end tag of the element closed early is left out when it comes. Every element and every text
//   stays, in document order.
// - The content of a script or a style is read as the parser reads it: raw text up to an end tag
//   of its name, where each stretch of it may start with end tags or with a start tag that closes
//   the element (a <noscript> closes a script, a <body> or <frameset> a style).
// - End tags that close nothing are left out; text where the parser would open a paragraph for
//   it gets that paragraph written out (blank text there is dropped).
// - The attributes of a start tag after its first kMaxMarkupAttributes are left out, and so are
//   the later ones of a name already given (the parser keeps the first).
// `trace`, when given, receives the elements as they open ("+name") and close ("-name"), which is
// what the parser reports to a SAX handler for `markup`.
GuardedMarkup guard_markup(std::string_view markup, std::vector<std::string>* trace = nullptr);

}  // namespace tavrix::web
