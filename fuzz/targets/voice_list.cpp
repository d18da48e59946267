// The two voice-list readers, over the output of the speech program. espeak-ng listing: each
// entry comes, in order, from its own line whose File column is the id, whose VoiceName column
// with "_" as blanks is the name, and whose language starts the locale before a "_"; no id is an
// mbrola voice. `say -v ?` listing: every entry's locale begins with "en_", id equals name, and
// written back as lines ("NAME LOCALE # x") the entries read back as themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/voice/voice_list.hpp"

namespace {

// The white-space separated columns of each line.
std::vector<std::vector<std::string_view>> columns_of(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(tavrix::base::split_white_space(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

bool comes_from(const tavrix::voice::VoiceOption& v, const std::vector<std::string_view>& columns) {
  if (columns.size() < 5 || columns[4] != v.id) return false;
  std::string name(columns[3]);
  std::replace(name.begin(), name.end(), '_', ' ');
  const std::string_view language = columns[1];
  const std::string lang(language.substr(0, language.find('-')));
  return name == v.name && v.locale.starts_with(lang + "_") && v.locale.size() > lang.size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace voice = tavrix::voice;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  const auto espeak = voice::parse_espeak_voices(text);
  const auto lines = columns_of(text);
  std::size_t line = 0;
  for (const voice::VoiceOption& v : espeak) {
    while (line < lines.size() && !comes_from(v, lines[line])) ++line;
    FUZZ_CHECK(line < lines.size(), v.id + " / " + v.name + " / " + v.locale);
    ++line;
    FUZZ_CHECK(!v.id.starts_with("mb/"), v.id);
    FUZZ_CHECK(v.backend == "Linux Native Speech (Offline)" && v.commercial_safe);
  }

  const auto say = voice::parse_say_voices(text);
  FUZZ_CHECK(say.size() <= lines.size());
  std::string written;
  for (const voice::VoiceOption& v : say) {
    FUZZ_CHECK(v.id == v.name && v.locale.starts_with("en_"), v.locale);
    FUZZ_CHECK(v.name.find('#') == std::string::npos && v.locale.find('#') == std::string::npos);
    written += v.name + " " + v.locale + " # x\n";
  }
  FUZZ_CHECK(voice::parse_say_voices(written) == say, written);
  return 0;
}
