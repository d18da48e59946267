#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::web {

// How an element's text pieces (its descendant text and CDATA nodes, in document order) become
// one text.
enum class Spacing {
  Joined,      // the pieces joined by single spaces, as they are
  Normalised,  // every run of Unicode white space in the pieces read as one space, none at the ends
};

// The words (runs of non-white-space characters) of some text: enough to know the length of its
// normalised form without building it.
struct WordCount {
  std::uint64_t words = 0;
  std::uint64_t bytes = 0;  // of the words alone

  void add(const WordCount& other) {
    words += other.words;
    bytes += other.bytes;
  }
  // Bytes of the words joined by single spaces.
  [[nodiscard]] std::uint64_t normalised_bytes() const {
    return words == 0 ? 0 : bytes + words - 1;
  }
};

// Counts the words of UTF-8 `text`, white space being Unicode White_Space.
WordCount count_words(std::string_view text);

// The texts of `elements` (distinct elements, in document order, possibly nested in one another),
// one per element in the same order. Each subtree is read once however deeply the elements nest:
// a nested element's text is a part of its outermost ancestor's in the list. The views point into
// `storage`, which must outlive them.
std::vector<std::string_view> gather_texts(std::span<xmlNode* const> elements, Spacing spacing,
                                           std::deque<std::string>& storage);

}  // namespace tavrix::web
