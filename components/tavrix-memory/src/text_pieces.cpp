/*
 * Prepares both sides of the full-text search, the indexed text of a memory and the MATCH
 * expression of a query, cutting both with for_each_word so that they split alike.
 */
#include "text_pieces.hpp"

namespace tavrix::memory {

namespace {
constexpr std::size_t kSearchableWords = 40;
}

std::string build_searchable_text(std::string_view tags, std::string_view content) {
  std::string joined;
  joined.reserve(tags.size() + 1 + content.size());
  joined.append(tags).append(" ").append(content);

  std::string out;
  std::size_t count = 0;
  for_each_word(joined, [&](std::string_view word) {
    if (count > 0) out.push_back(' ');
    out.append(word);
    // Returns false at the 40th word, after it has been appended.
    return ++count < kSearchableWords;
  });
  return out;
}

std::vector<std::string> fts_query_terms(std::string_view query, std::size_t max_terms) {
  std::vector<std::string> terms;
  // The visitor stores a word before it tests the limit, so without this return a limit of 0 would
  // still keep one.
  if (max_terms == 0) return terms;
  for_each_word(query, [&](std::string_view word) {
    terms.push_back(base::to_lower_full(word));
    return terms.size() < max_terms;
  });
  return terms;
}

std::string fts_match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out.append(" OR ");
    out.push_back('"');
    for (char c : term) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.append("\"*");
  }
  return out;
}

}  // namespace tavrix::memory
