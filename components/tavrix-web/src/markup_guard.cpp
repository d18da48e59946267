#include "markup_guard.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "markup_tokens.hpp"
#include "open_elements.hpp"

namespace tavrix::web {
namespace {

using Id = OpenElements::Id;

// The open elements the parser is handed at most: kMaxMarkupDepth inside html and body.
constexpr std::size_t kMaxOpenElements = kMaxMarkupDepth + 2;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The parser's blanks: text of these alone where it would open a paragraph opens none.
bool is_blank_text(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

class Guard {
 public:
  Guard(std::string_view markup, std::vector<std::string>* trace)
      : tokens_(markup, kMaxMarkupAttributes),
        open_(trace),
        script_(open_.intern("script")),
        style_(open_.intern("style")) {
    out_.markup.reserve(markup.size() + markup.size() / 8 + 64);
  }

  GuardedMarkup run() && {
    for (;;) {
      const MarkupToken token = tokens_.next();
      switch (token.kind) {
        case MarkupToken::Kind::Text:
          text(token.text);
          break;
        case MarkupToken::Kind::StartTag:
          start_tag(token);
          break;
        case MarkupToken::Kind::EndTag:
          end_tag(token.text);
          break;
        case MarkupToken::Kind::Comment:
          // An empty comment still parts the text around it into two pieces, as the comment did.
          out_.markup += "<!---->";
          break;
        case MarkupToken::Kind::End:
          open_.finish();
          return std::move(out_);
      }
    }
  }

 private:
  std::string_view lower(std::string_view name) {
    lower_.clear();
    for (const char c : name) lower_ += ascii_lower(c);
    return lower_;
  }

  // Makes room for a start tag `id` that would open more elements than the parser is handed:
  // the innermost open element closes first (html, head and body are left open: the parser may
  // ignore their end tags, and each is open at most once).
  void make_room(Id id, Id prefix, bool stays_open) {
    const std::size_t growth = open_.growth(id, prefix, stays_open);
    if (growth == 0 || open_.depth() + growth <= kMaxOpenElements) return;
    const Id innermost = open_.current();
    if (innermost == OpenElements::kNoElement || open_.is_document_part(innermost)) return;
    append_end_tag(innermost);
    open_.end(innermost);
    if (closed_early_.size() <= innermost) closed_early_.resize(innermost + 1);
    ++closed_early_[innermost];
  }

  void start_tag(const MarkupToken& token) {
    const std::string_view name = lower(token.text);
    const Id id = open_.intern(name);
    const std::size_t dot = name.find('.');
    const Id prefix = dot == std::string_view::npos ? id : open_.intern(name.substr(0, dot));
    const bool raw = id == script_ || id == style_;
    const bool stays_open = !token.self_closing && !open_.is_void(id);
    make_room(id, prefix, stays_open);
    std::string& out = out_.markup;
    out += '<';
    out += open_.name(id);
    if (open_.start(id, prefix, token.self_closing) == OpenElements::Start::Dropped) {
      out += '>';  // the parser drops it, attributes and all
      return;
    }
    append_attributes(token);
    out += token.self_closing ? "/>" : ">";
    if (raw) {
      // Handed over empty; its content goes back into the tree after the parse.
      out_.raw_texts.emplace_back();
      if (!token.self_closing) raw_content(id);
    }
  }

  // The content of the script or style element `element`, just opened, read as the parser reads
  // it: at the start of each stretch of raw text, end tags are read as end tags (one may close
  // the element) and a start tag that closes the element ends it; else raw text runs up to the
  // next "</" and the element's name.
  void raw_content(Id element) {
    std::string& content = out_.raw_texts.back();
    const std::string element_name(open_.name(element));
    while (!tokens_.at_end() && open_.current() == element) {
      if (const auto name = tokens_.raw_end_tag()) {
        if (!name->empty()) end_tag(*name);
        continue;
      }
      const std::string_view start = tokens_.raw_start_tag_name();
      if (!start.empty() && open_.closes(open_.intern(lower(start)), element)) return;
      content += tokens_.raw_text(element_name);
    }
  }

  void append_attributes(const MarkupToken& token) {
    ++tag_serial_;
    std::string& out = out_.markup;
    for (const MarkupAttribute& attribute : token.attributes) {
      const std::string_view name = lower(attribute.name);
      auto entry = attribute_tags_.find(name);
      if (entry == attribute_tags_.end()) {
        entry = attribute_tags_.emplace(std::string(name), 0).first;
      } else if (entry->second == tag_serial_) {
        continue;  // the parser keeps the first
      }
      entry->second = tag_serial_;
      out += ' ';
      out += name;
      if (!attribute.has_value) continue;
      out += "=\"";
      // References stay for the parser to decode: a quote written "&quot;" decodes to itself,
      // and it ends a reference before it just as the quote would.
      std::size_t from = 0;
      for (std::size_t quote = attribute.value.find('"'); quote != std::string_view::npos;
           quote = attribute.value.find('"', from)) {
        out.append(attribute.value.substr(from, quote - from));
        out += "&quot;";
        from = quote + 1;
      }
      out.append(attribute.value.substr(from));
      out += '"';
    }
  }

  void end_tag(std::string_view written) {
    const Id id = open_.find(lower(written));
    if (id == OpenElements::kNoElement) return;  // never opened, so not open
    if (id < closed_early_.size() && closed_early_[id] > 0) {
      --closed_early_[id];
      return;
    }
    if (open_.end(id)) append_end_tag(id);
  }

  void append_end_tag(Id id) {
    out_.markup += "</";
    out_.markup += open_.name(id);
    out_.markup += '>';
  }

  void text(std::string_view text) {
    if (open_.text_needs_paragraph()) {
      if (is_blank_text(text)) return;
      const Id p = open_.paragraph();
      make_room(p, p, true);
      open_.start(p, p, false);
      out_.markup += "<p>";
    }
    // References stay for the parser; "&lt;" ends one before it just as "<" would.
    std::string& out = out_.markup;
    std::size_t from = 0;
    for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', from)) {
      out.append(text.substr(from, lt - from));
      out += "&lt;";
      from = lt + 1;
    }
    out.append(text.substr(from));
  }

  MarkupTokens tokens_;
  OpenElements open_;
  Id script_;
  Id style_;
  GuardedMarkup out_;
  std::string lower_;
  std::vector<std::size_t> closed_early_;  // by element name: end tags still to leave out
  // By attribute name: the last start tag that gave it.
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> attribute_tags_;
  std::uint64_t tag_serial_ = 0;
};

}  // namespace

GuardedMarkup guard_markup(std::string_view markup, std::vector<std::string>* trace) {
  return Guard(markup, trace).run();
}

}  // namespace tavrix::web
