// Text preparation and chunking of the voice engine.
#include <array>
#include <string>

#include "tavrix/base/unicode.hpp"
#include "tavrix/voice/local_voice_engine.hpp"

namespace tavrix::voice {
namespace {

constexpr std::string_view kCodeNotice = " I have placed the code details on screen. ";

std::string_view strip_leading(std::string_view text, char mark) {
  const std::size_t first = text.find_first_not_of(mark);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

bool ends_sentence(char c) {
  return c == ':' || c == ';' || c == '.' || c == '!' || c == '?';
}

}  // namespace

std::string LocalVoiceEngine::prepare_natural_speech_text(std::string_view text) {
  std::string lines;
  bool in_code = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = base::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() >= 3 && line.starts_with("```")) {
      if (!in_code) lines += kCodeNotice;
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    const std::string_view rest =
        base::trim(strip_leading(strip_leading(strip_leading(line, '#'), '-'), '*'));
    if (rest.empty()) continue;
    lines += rest;
    lines += ends_sentence(rest.back()) ? " " : ". ";
  }

  std::string out;
  for (const std::string_view word : base::split_white_space(lines)) {
    if (word.starts_with("http://") || word.starts_with("https://")) continue;
    std::string kept(word);
    for (const std::string_view mark : {"**", "__", "`", "\""}) kept = base::erase_all(kept, mark);
    if (kept.empty()) continue;
    if (!out.empty()) out += ' ';
    out += kept;
  }
  return std::string(base::trim(out));
}

std::vector<std::string> LocalVoiceEngine::split_for_streaming_speech(std::string_view text) {
  const std::string prepared = prepare_natural_speech_text(text);
  std::vector<std::string> chunks;
  std::string current;
  for (std::size_t pos = 0; pos < prepared.size();) {
    std::size_t len = 0;
    (void)base::decode_at(prepared, pos, len);
    current.append(prepared, pos, len);
    const char c = prepared[pos];
    pos += len;
    if (len == 1 && (c == '.' || c == '!' || c == '?')) {
      const std::string_view trimmed = base::trim(current);
      if (trimmed.size() > 17) {
        chunks.emplace_back(trimmed);
        current.clear();
      }
    }
  }
  const std::string_view rest = base::trim(current);
  if (!rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

}  // namespace tavrix::voice
