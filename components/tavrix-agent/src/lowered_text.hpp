#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::agent {

// A text together with its full Unicode lower-case copy, and the way back from a byte offset
// in the copy to a character boundary in the original. Most characters lower-case to the same
// number of bytes; the few that do not (U+0130 "İ" becomes three bytes, U+212A KELVIN SIGN one)
// shift every later offset, and a cut that lands inside such a character's lower-case form is
// moved to the end of that character. The original must be valid UTF-8.
class LoweredText {
 public:
  explicit LoweredText(std::string_view original);

  [[nodiscard]] std::string_view original() const { return original_; }
  [[nodiscard]] const std::string& lower() const { return lower_; }

  // The first character boundary of the original whose lower-case offset is at or after
  // `lower_pos` (the original's size when `lower_pos` is past the end).
  [[nodiscard]] std::size_t original_offset(std::size_t lower_pos) const;

  // The original text from the character that `lower_pos` maps to, to the end.
  [[nodiscard]] std::string_view original_from(std::size_t lower_pos) const {
    return original_.substr(original_offset(lower_pos));
  }

 private:
  // A character whose lower-case form has a different byte length than the character itself.
  struct Shift {
    std::size_t lower_begin;
    std::size_t lower_end;
    std::size_t original_end;
  };

  std::string_view original_;
  std::string lower_;
  std::vector<Shift> shifts_;  // in text order
};

}  // namespace tavrix::agent
