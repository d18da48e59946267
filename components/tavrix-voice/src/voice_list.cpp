#include "tavrix/voice/voice_list.hpp"

#include <algorithm>
#include <string>

#include "tavrix/base/unicode.hpp"

namespace tavrix::voice {
namespace {

// Calls `each` with every line (split at "\n"), trimmed.
template <typename F>
void for_each_trimmed_line(std::string_view text, F each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    each(base::trim(text.substr(pos, end - pos)));
    pos = end + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<VoiceOption> parse_espeak_voices(std::string_view output) {
  std::vector<VoiceOption> voices;
  for_each_trimmed_line(output, [&](std::string_view line) {
    // Pty, Language, Age/Gender, VoiceName, File, Other Languages...
    const std::vector<std::string_view> columns = base::split_white_space(line);
    if (columns.size() < 5 || !all_digits(columns[0])) return;
    const std::string_view language = columns[1];
    const std::string_view file = columns[4];
    if (file.starts_with("mb/")) return;
    const std::size_t dash = language.find('-');
    if (dash == 0 || dash == std::string_view::npos) return;
    std::string_view region = language.substr(dash + 1);
    region = region.substr(0, region.find('-'));
    if (region.empty()) return;

    std::string locale(language.substr(0, dash));
    locale += '_';
    for (const char c : region)
      locale += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    std::string name(columns[3]);
    std::replace(name.begin(), name.end(), '_', ' ');
    voices.push_back({.id = std::string(file),
                      .name = std::move(name),
                      .locale = std::move(locale),
                      .backend = "Linux Native Speech (Offline)",
                      .license = "espeak-ng (GPL-3.0-or-later)",
                      .commercial_safe = true});
  });
  return voices;
}

std::vector<VoiceOption> parse_say_voices(std::string_view output) {
  std::vector<VoiceOption> voices;
  for_each_trimmed_line(output, [&](std::string_view line) {
    const std::size_t hash = line.find('#');
    if (hash == std::string_view::npos) return;
    const std::vector<std::string_view> words = base::split_white_space(line.substr(0, hash));
    if (words.size() < 2) return;
    const std::string_view locale = words.back();
    if (!locale.starts_with("en_")) return;
    std::string name;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (i > 0) name += ' ';
      name += words[i];
    }
    voices.push_back({.id = name,
                      .name = name,
                      .locale = std::string(locale),
                      .backend = "macOS Native Speech (Offline)",
                      .license = "macOS Platform SDK",
                      .commercial_safe = true});
  });
  return voices;
}

VoiceOption fallback_voice() {
  return {.id = "default",
          .name = "System Default Voice",
          .locale = "en_US",
          .backend = "Native OS TTS",
          .license = "OS SDK",
          .commercial_safe = true};
}

}  // namespace tavrix::voice
