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

// `markup` (valid UTF-8 without NUL) rewritten so that libxml2's HTML parser reads it as a
// browser does in two points:
// - The content of a title element is raw text up to the first "</title>": every "<" in it is
//   written "&lt;", so no element starts inside a title. A title without "</title>" after it is
//   left to the parser's repairs.
// - An element that would open deeper than kMaxMarkupDepth closes the innermost open element
//   first, and so opens beside it (browsers flatten deep pages the same way); the end tag of the
//   element closed early is left out when it comes. Every element and every text stays, in
//   document order.
// The open elements are followed with libxml2's own rules: its void elements, the elements a
// start tag closes (a <p> closes an open <p>), and end tags that do not close across a block.
// Returns `markup` when nothing changes, else a view of `storage`. Work is linear in the size of
// the markup.
std::string_view guard_markup(std::string_view markup, std::string& storage);

}  // namespace tavrix::web
