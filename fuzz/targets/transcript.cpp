// What the recogniser makes of whisper-cli's standard output: the cleaning of the transcript
// (clean_whisper_output) and the wake and sleep analysis of it (analyze_wake_and_sleep, with the
// phrases the core configures), which every spoken and typed directive goes through.
//
// Cleaning gives one trimmed line; a bracketed line added to the output, or "\r" before every
// "\n", changes nothing; cleaning again changes nothing unless the one removal pass joined a new
// "[BLANK_AUDIO]". The analysis: without a wake phrase the command is the text trimmed; with one
// it is the end of the normalised text, trimmed. Prefixed with "Hey Tavrix, " any text wakes,
// and when the text alone did not, its command is the normalised text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/ears/wake_sleep.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"

namespace {

namespace ears = tavrix::ears;
namespace base = tavrix::base;

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

ears::WakeSleepAnalysis analyze(std::string_view text) {
  return ears::analyze_wake_and_sleep(text, ears::kDefaultWakePhrase, ears::kDefaultSleepPhrase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = tavrix::fuzz::as_text(data, size);

  const std::string text = ears::clean_whisper_output(output);
  FUZZ_CHECK(text.find('\n') == std::string::npos, text);
  FUZZ_CHECK(base::trim(text) == text, text);
  FUZZ_CHECK(text.size() <= output.size());
  FUZZ_CHECK(ears::clean_whisper_output(with_crlf(output)) == text, "\\r before \\n");
  std::string bracketed(output);
  bracketed += "\n[";
  bracketed += output.substr(0, output.find('\n'));
  FUZZ_CHECK(ears::clean_whisper_output(bracketed) == text, "a bracketed line added");
  if (text.find("[BLANK_AUDIO]") == std::string::npos) {
    FUZZ_CHECK(ears::clean_whisper_output(text) == text, "cleaned twice");
  }

  // The analysis of the transcript, and of the raw text (typed directives are not cleaned).
  for (const std::string_view input : {std::string_view(text), output}) {
    const auto analysis = analyze(input);
    const std::string normalized = ears::normalize_for_phrases(input);
    if (!analysis.wake_word_detected) {
      FUZZ_CHECK(analysis.cleaned_command == base::trim(input), analysis.cleaned_command);
    } else {
      FUZZ_CHECK(std::string_view(normalized).ends_with(analysis.cleaned_command),
                 analysis.cleaned_command);
      FUZZ_CHECK(base::trim(analysis.cleaned_command) == analysis.cleaned_command);
      FUZZ_CHECK(analysis.cleaned_command.find("  ") == std::string::npos);
    }
    const auto woken = analyze("Hey Tavrix, " + std::string(input));
    FUZZ_CHECK(woken.wake_word_detected);
    FUZZ_CHECK(!analysis.sleep_directive_detected || woken.sleep_directive_detected);
    if (!analysis.wake_word_detected) {
      FUZZ_CHECK(woken.cleaned_command == normalized, woken.cleaned_command + " != " + normalized);
    }
  }
  return 0;
}
