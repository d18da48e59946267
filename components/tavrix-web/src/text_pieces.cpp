#include "text_pieces.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "html_document.hpp"
#include "tavrix/base/unicode.hpp"

namespace tavrix::web {
namespace {

constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();

// Byte length of the white-space character at `pos`, or 0 when there is none. Beyond ASCII,
// White_Space characters start with one of four lead bytes (U+0085 and U+00A0; U+1680;
// U+2000 to U+205F; U+3000), so every other byte is decided without decoding.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) ? 1 : 0;
  if (byte != 0xC2 && byte != 0xE1 && byte != 0xE2 && byte != 0xE3) return 0;
  std::size_t len = 1;
  const char32_t c = base::decode_at(text, pos, len);
  return base::is_white_space(c) ? len : 0;
}

// Calls on_word(word) for each run of non-white-space characters.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  std::size_t i = 0;
  std::size_t word_start = kUnset;
  while (i < text.size()) {
    const std::size_t space = white_space_at(text, i);
    if (space > 0) {
      if (word_start != kUnset) on_word(text.substr(word_start, i - word_start));
      word_start = kUnset;
      i += space;
    } else {
      if (word_start == kUnset) word_start = i;
      ++i;
    }
  }
  if (word_start != kUnset) on_word(text.substr(word_start));
}

// One shared buffer for an outermost element and the listed elements inside it.
class Gatherer {
 public:
  Gatherer(std::string& out, std::vector<std::pair<std::size_t, std::size_t>>& ranges)
      : out_(out), ranges_(ranges) {}

  void open(std::size_t index) {
    ranges_[index] = {kUnset, kUnset};
    open_.push_back(index);
  }
  // The index of the innermost open element, or kUnset.
  [[nodiscard]] std::size_t innermost() const { return open_.empty() ? kUnset : open_.back(); }
  void close() {
    const std::size_t index = open_.back();
    open_.pop_back();
    unset_from_ = std::min(unset_from_, open_.size());
    auto& [start, end] = ranges_[index];
    if (start == kUnset) {
      start = end = 0;
    } else {
      end = out_.size();
    }
  }
  // Appends one unit (a piece or a word) after a separating space.
  void append(std::string_view unit) {
    if (started_) out_ += ' ';
    started_ = true;
    const std::size_t at = out_.size();
    out_ += unit;
    for (std::size_t k = unset_from_; k < open_.size(); ++k) ranges_[open_[k]].first = at;
    unset_from_ = open_.size();
  }

 private:
  std::string& out_;
  std::vector<std::pair<std::size_t, std::size_t>>& ranges_;
  std::vector<std::size_t> open_;
  std::size_t unset_from_ = 0;  // open_[k] for k >= unset_from_ have no text yet
  bool started_ = false;
};

}  // namespace

WordCount count_words(std::string_view text) {
  WordCount count;
  for_each_word(text, [&](std::string_view word) {
    ++count.words;
    count.bytes += word.size();
  });
  return count;
}

std::vector<std::string_view> gather_texts(std::span<xmlNode* const> elements, Spacing spacing,
                                           std::deque<std::string>& storage) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges(elements.size());
  std::vector<const std::string*> buffers(elements.size());
  std::size_t next = 0;
  while (next < elements.size()) {
    std::string& out = storage.emplace_back();
    Gatherer gatherer(out, ranges);
    walk_subtree(
        elements[next],
        [&](xmlNode* node) {
          if (next < elements.size() && node == elements[next]) {
            buffers[next] = &out;
            gatherer.open(next++);
          } else if (is_text_piece(node)) {
            if (spacing == Spacing::Joined) {
              gatherer.append(node_text(node));
            } else {
              for_each_word(node_text(node), [&](std::string_view word) { gatherer.append(word); });
            }
          }
        },
        [&](xmlNode* node) {
          // Listed elements close in the reverse order of opening.
          if (gatherer.innermost() != kUnset && elements[gatherer.innermost()] == node) {
            gatherer.close();
          }
        });
  }
  std::vector<std::string_view> texts;
  texts.reserve(elements.size());
  for (std::size_t k = 0; k < elements.size(); ++k) {
    texts.push_back(
        std::string_view(*buffers[k]).substr(ranges[k].first, ranges[k].second - ranges[k].first));
  }
  return texts;
}

}  // namespace tavrix::web
