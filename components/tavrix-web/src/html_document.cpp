#include "html_document.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

#include "clean_text.hpp"
#include "markup_guard.hpp"

namespace tavrix::web {
namespace {

constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;

void drop_generic_error(void* /*context*/, const char* /*format*/, ...) {}
void drop_structured_error(void* /*context*/, xmlErrorPtr /*error*/) {}

struct ContextFree {
  void operator()(htmlParserCtxtPtr context) const { htmlFreeParserCtxt(context); }
};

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

HtmlDocument HtmlDocument::parse(std::string_view utf8) {
  init_html_parser();
  xmlSetGenericErrorFunc(nullptr, drop_generic_error);
  xmlSetStructuredErrorFunc(nullptr, drop_structured_error);

  std::string storage;
  std::string guarded;
  std::string_view markup = guard_markup(clean_text(utf8, storage), guarded);
  if (markup.size() > static_cast<std::size_t>(INT_MAX)) {  // the parser's size type
    std::size_t cut = INT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(markup[cut]) & 0xC0) == 0x80) --cut;
    markup = markup.substr(0, cut);
  }

  std::unique_ptr<htmlParserCtxt, ContextFree> context(htmlNewParserCtxt());
  if (!context) return HtmlDocument(nullptr);
  if (context->sax != nullptr) context->sax->serror = drop_structured_error;
  xmlDoc* doc = htmlCtxtReadMemory(context.get(), markup.data(), static_cast<int>(markup.size()),
                                   nullptr, "UTF-8", kParseOptions);
  return HtmlDocument(doc);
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
