#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/unicode.hpp"

namespace tavrix::memory {

// The words of a text: the pieces between characters that are neither Unicode Alphabetic nor
// Numeric, without the pieces shorter than 2 UTF-8 bytes, in text order. `visit` returns false to
// stop early. Invalid UTF-8 separates like any other non-alphanumeric character.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit);

// The text of a memory's full-text row: the first 40 words of "<tags> <content>", joined by
// single spaces, case kept. Never fails; empty when there is no word.
std::string build_searchable_text(std::string_view tags, std::string_view content);

// The full-text query terms of a request: its first `max_terms` words, fully lower-cased. Words
// after the last kept one are not looked at.
std::vector<std::string> fts_query_terms(std::string_view query, std::size_t max_terms = 6);

// The MATCH expression for `terms`: each term as a quoted FTS5 phrase marked as a prefix
// ("wifi"*), joined by " OR ". Quoting keeps any character of a term from acting as query
// syntax. Empty for no terms.
std::string fts_match_expression(const std::vector<std::string>& terms);

template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  auto emit = [&](std::size_t end) {
    if (end - start >= 2) return visit(text.substr(start, end - start));
    return true;
  };
  while (pos < text.size()) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, pos, len);
    if (len == 0) len = 1;
    if (!base::is_alphanumeric(c)) {
      if (!emit(pos)) return;
      start = pos + len;
    }
    pos += len;
  }
  emit(text.size());
}

}  // namespace tavrix::memory
