#include "tavrix/ears/wake_sleep.hpp"

#include <array>

#include "tavrix/base/unicode.hpp"

namespace tavrix::ears {

std::string normalize_for_phrases(std::string_view text) {
  const std::string lower = base::to_lower_full(text);
  std::string out;
  out.reserve(lower.size());
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t len = 0;
    const char32_t c = base::decode_at(lower, pos, len);
    if (base::is_alphanumeric(c)) {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(lower, pos, len);
    } else {
      pending_blank = true;  // white space and every other character separate words
    }
    pos += len;
  }
  return out;
}

WakeSleepAnalysis analyze_wake_and_sleep(std::string_view text, std::string_view wake_phrase,
                                         std::string_view sleep_phrase) {
  const std::string normalized = normalize_for_phrases(text);
  const std::string_view n = normalized;
  WakeSleepAnalysis analysis;

  const std::array<std::string_view, 3> sleep_phrases = {sleep_phrase, "turn off yourself",
                                                         "tavrix turn off"};
  for (const std::string_view phrase : sleep_phrases) {
    if (n.find(phrase) != std::string_view::npos) analysis.sleep_directive_detected = true;
  }

  const std::array<std::string_view, 5> wake_phrases = {
      wake_phrase, "hey dovratavrix", "hey tavrix", "dovra tavrix", "vediravadev"};
  for (const std::string_view phrase : wake_phrases) {
    const std::size_t at = n.find(phrase);
    if (at == std::string_view::npos) continue;
    analysis.wake_word_detected = true;
    analysis.cleaned_command = std::string(base::trim(n.substr(at + phrase.size())));
    return analysis;
  }
  analysis.cleaned_command = std::string(base::trim(text));
  return analysis;
}

}  // namespace tavrix::ears
