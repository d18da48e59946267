#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrix::web {

// The deepest nesting of elements handed to libxml2's HTML parser. libxml2 stops the whole parse
// at 256 levels, dropping everything after the deep part; without its limit, an end tag that
// matches no open element makes it search the whole stack of open elements, and a page of a
// few MiB can keep it busy for hours. Held below 256 with room for the html, head and body
// elements that the parser adds on its own.
inline constexpr std::size_t kMaxMarkupDepth = 240;

// The most attributes of one start tag handed to libxml2's HTML parser. It compares each
// attribute's name with those of every attribute before it in the tag, so a tag of a few hundred
// thousand attributes keeps it busy for minutes; real elements carry a handful.
inline constexpr std::size_t kMaxMarkupAttributes = 100;

// `markup` (valid UTF-8 without NUL) rewritten so that libxml2's HTML parser reads it as a
// browser does, and in time linear in its size:
// - The content of a title element is raw text up to the first "</title>": every "<" in it is
//   written "&lt;", so no element starts inside a title. A title without "</title>" after it is
//   left to the parser's repairs.
// - An element that would open deeper than kMaxMarkupDepth closes the innermost open element
//   first, and so opens beside it (browsers flatten deep pages the same way); the end tag of the
//   element closed early is left out when it comes. Every element and every text stays, in
//   document order.
// - The attributes of a start tag after its first kMaxMarkupAttributes are left out.
// Tags and attributes are read as libxml2 reads them (a name of more than 100 characters goes on
// as another attribute). The open elements are followed with libxml2's own rules: its void
// elements, the elements a start tag closes (a <p> closes an open <p>), and end tags that do not
// close across a block. Returns `markup` when nothing changes, else a view of `storage`. Work is
// linear in the size of the markup whatever it holds: one forward pass, in which the searches for
// the end of a title, a script or a style each read any stretch of the markup at most once.
std::string_view guard_markup(std::string_view markup, std::string& storage);

}  // namespace tavrix::web
