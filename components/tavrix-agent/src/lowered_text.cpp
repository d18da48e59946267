#include "lowered_text.hpp"

#include <algorithm>

#include "tavrix/base/unicode.hpp"

namespace tavrix::agent {

LoweredText::LoweredText(std::string_view original) : original_(original) {
  // Lower-case character by character to learn each character's lower-case length, then take
  // the whole-text mapping (which also applies context such as the final sigma) when it agrees
  // on the total length; per-character lower-casing differs from it only in characters of the
  // same byte length.
  std::string pieces;
  pieces.reserve(original.size());
  std::size_t pos = 0;
  while (pos < original.size()) {
    const auto byte = static_cast<unsigned char>(original[pos]);
    if (byte < 0x80) {
      pieces.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++pos;
      continue;
    }
    std::size_t len = 0;
    base::decode_at(original, pos, len);
    len = std::max<std::size_t>(len, 1);
    const std::string lowered = base::to_lower_full(original.substr(pos, len));
    const std::size_t lower_begin = pieces.size();
    pieces += lowered;
    if (lowered.size() != len) shifts_.push_back({lower_begin, pieces.size(), pos + len});
    pos += len;
  }
  lower_ = base::to_lower_full(original);
  if (lower_.size() != pieces.size()) lower_ = std::move(pieces);
}

std::size_t LoweredText::original_offset(std::size_t lower_pos) const {
  if (lower_pos >= lower_.size()) return original_.size();
  // The last shifted character that begins before lower_pos.
  auto it = std::upper_bound(shifts_.begin(), shifts_.end(), lower_pos,
                             [](std::size_t p, const Shift& s) { return p <= s.lower_begin; });
  if (it == shifts_.begin()) return lower_pos;
  const Shift& shift = *std::prev(it);
  if (lower_pos < shift.lower_end) return shift.original_end;  // inside that character's form
  return shift.original_end + (lower_pos - shift.lower_end);
}

}  // namespace tavrix::agent
