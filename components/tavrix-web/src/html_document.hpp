#pragma once

#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::web {

// A parsed HTML document: the page read once by MarkupTokens, written out by guard_markup in a
// form libxml2's HTML parser (recovery mode) reads only one way, and built into a tree by it, with
// the script and style content put back. Parsing never fails: any input gives a tree, possibly
// without a root element. Parse errors are dropped, never printed.
class HtmlDocument {
 public:
  // `utf8` may hold invalid sequences and NUL bytes; both are read as U+FFFD. A <meta charset>
  // in the markup is ignored.
  static HtmlDocument parse(std::string_view utf8);

  // The top-level nodes (the root element and any comments or doctype beside it); null when
  // the document is empty.
  [[nodiscard]] xmlNode* first_child() const;

 private:
  struct Free {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
  };
  explicit HtmlDocument(xmlDoc* doc) : doc_(doc) {}

  std::unique_ptr<xmlDoc, Free> doc_;
};

// The elements libxml2's HTML parser opens ("+name") and closes ("-name"), in order, while it
// builds a tree from `markup` as HtmlDocument::parse has it build one from what guard_markup
// writes: for checking that the guard's trace of the same markup says the same.
std::vector<std::string> parser_trace(std::string_view markup);

// Prepares libxml2 for use from several threads; every parse calls it, the first call counts.
void init_html_parser();

inline bool is_element(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE;
}
// Text and CDATA (the HTML parser keeps script and style content as CDATA); not comments.
inline bool is_text_piece(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}
inline std::string_view node_text(const xmlNode* node) {
  return node->content != nullptr ? std::string_view(reinterpret_cast<const char*>(node->content))
                                  : std::string_view();
}
// Element names come lower-cased from the HTML parser.
inline bool has_name(const xmlNode* node, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The value of the element's attribute `name` (lower case), or nullopt when it has none. The
// view points into the tree, or into `scratch` when libxml2 split the value.
std::optional<std::string_view> attribute(const xmlNode* element, const char* name,
                                          std::string& scratch);

// Whether the space-separated token list `list` holds `token` (case-sensitive).
bool has_token(std::string_view list, std::string_view token);

// Visits the subtree of `top` in document order: enter(node) for every node, then, after its
// children, leave(node). Iterative, so the depth of the tree does not matter.
template <typename Enter, typename Leave>
void walk_subtree(xmlNode* top, Enter&& enter, Leave&& leave) {
  xmlNode* node = top;
  for (;;) {
    enter(node);
    if (is_element(node) && node->children != nullptr) {
      node = node->children;
      continue;
    }
    leave(node);
    while (node != top && node->next == nullptr) {
      node = node->parent;
      leave(node);
    }
    if (node == top) return;
    node = node->next;
  }
}

// Visits the whole document in document order, as walk_subtree does.
template <typename Enter, typename Leave>
void walk_document(const HtmlDocument& document, Enter&& enter, Leave&& leave) {
  for (xmlNode* node = document.first_child(); node != nullptr; node = node->next) {
    walk_subtree(node, enter, leave);
  }
}

}  // namespace tavrix::web
