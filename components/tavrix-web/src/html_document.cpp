#include "html_document.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "clean_text.hpp"
#include "markup_guard.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::web {
namespace {

// The markup handed over is never deeper than kMaxMarkupDepth (markup_guard.hpp), so the parser's
// own depth limit is lifted: should it ever be reached, the parse would stop and drop the rest
// of the page.
constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;

void drop_generic_error(void* /*context*/, const char* /*format*/, ...) {}
void drop_structured_error(void* /*context*/, xmlErrorPtr /*error*/) {}

struct ContextFree {
  void operator()(htmlParserCtxtPtr context) const { htmlFreeParserCtxt(context); }
};

// Characters libxml2 keeps in a tree (XML's Char): the others it drops from script and style
// content, and so does this.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Gives every script and style element, in document order, the content the guard took out of
// the markup, as the CDATA node the parser makes of it.
void restore_raw_texts(xmlDoc* doc, const std::vector<std::string>& raw_texts) {
  std::size_t next = 0;
  std::string content;
  for (xmlNode* top = doc->children; top != nullptr && next < raw_texts.size(); top = top->next) {
    walk_subtree(
        top,
        [&](xmlNode* node) {
          if (!is_element(node) || next >= raw_texts.size() ||
              !(has_name(node, "script") || has_name(node, "style"))) {
            return;
          }
          const std::string_view raw = raw_texts[next++];
          if (raw.empty()) return;
          content.clear();
          for (std::size_t i = 0; i < raw.size();) {
            std::size_t length = 1;
            const char32_t c = base::decode_at(raw, i, length);
            if (is_xml_char(c)) content.append(raw.substr(i, length));
            i += length;
          }
          if (content.empty() || content.size() > static_cast<std::size_t>(INT_MAX)) return;
          xmlNode* cdata = xmlNewCDataBlock(doc, reinterpret_cast<const xmlChar*>(content.data()),
                                            static_cast<int>(content.size()));
          if (cdata != nullptr && xmlAddChild(node, cdata) == nullptr) xmlFreeNode(cdata);
        },
        [](xmlNode*) {});
  }
}

}  // namespace

void init_html_parser() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // The default for threads that start later; each parse also sets its own thread's.
    xmlThrDefSetGenericErrorFunc(nullptr, drop_generic_error);
    xmlThrDefSetStructuredErrorFunc(nullptr, drop_structured_error);
  });
}

namespace {

// The parser over markup written by guard_markup; `prepare` may adjust the context first.
template <typename Prepare>
xmlDoc* read_guarded(std::string_view markup, Prepare&& prepare) {
  init_html_parser();
  xmlSetGenericErrorFunc(nullptr, drop_generic_error);
  xmlSetStructuredErrorFunc(nullptr, drop_structured_error);
  if (markup.size() > static_cast<std::size_t>(INT_MAX)) {  // the parser's size type
    std::size_t cut = INT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(markup[cut]) & 0xC0) == 0x80) --cut;
    markup = markup.substr(0, cut);
  }
  std::unique_ptr<htmlParserCtxt, ContextFree> context(htmlNewParserCtxt());
  if (!context || context->sax == nullptr) return nullptr;
  context->sax->serror = drop_structured_error;
  prepare(context.get());
  return htmlCtxtReadMemory(context.get(), markup.data(), static_cast<int>(markup.size()), nullptr,
                            "UTF-8", kParseOptions);
}

void trace_start(void* context, const xmlChar* name, const xmlChar** attributes) {
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  static_cast<std::vector<std::string>*>(parser->_private)
      ->push_back("+" + std::string(reinterpret_cast<const char*>(name)));
  xmlSAX2StartElement(context, name, attributes);
}

void trace_end(void* context, const xmlChar* name) {
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  static_cast<std::vector<std::string>*>(parser->_private)
      ->push_back("-" + std::string(reinterpret_cast<const char*>(name)));
  xmlSAX2EndElement(context, name);
}

}  // namespace

HtmlDocument HtmlDocument::parse(std::string_view utf8) {
  std::string storage;
  const GuardedMarkup guarded = guard_markup(clean_text(utf8, storage));
  xmlDoc* doc = read_guarded(guarded.markup, [](htmlParserCtxtPtr) {});
  if (doc != nullptr) restore_raw_texts(doc, guarded.raw_texts);
  return HtmlDocument(doc);
}

std::vector<std::string> parser_trace(std::string_view markup) {
  std::vector<std::string> events;
  xmlDoc* doc = read_guarded(markup, [&](htmlParserCtxtPtr context) {
    context->_private = &events;
    context->sax->startElement = trace_start;
    context->sax->endElement = trace_end;
  });
  xmlFreeDoc(doc);
  return events;
}

xmlNode* HtmlDocument::first_child() const {
  return doc_ ? doc_->children : nullptr;
}

std::optional<std::string_view> attribute(const xmlNode* element, const char* name,
                                          std::string& scratch) {
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) != 0) continue;
    const xmlNode* value = attr->children;
    if (value == nullptr) return std::string_view();
    if (value->next == nullptr && value->type == XML_TEXT_NODE) return node_text(value);
    xmlChar* joined = xmlNodeListGetString(element->doc, value, 1);
    scratch = joined != nullptr ? reinterpret_cast<const char*>(joined) : "";
    xmlFree(joined);
    return std::string_view(scratch);
  }
  return std::nullopt;
}

bool has_token(std::string_view list, std::string_view token) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_space(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !is_space(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == token) return true;
  }
  return false;
}

}  // namespace tavrix::web
