#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/base/process.hpp"
#include "tavrix/voice/voice_error.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::voice {

// The speech program of this platform.
inline constexpr std::string_view kDefaultVoiceProgram = "/usr/bin/espeak-ng";
// The voice spoken when the one asked for is not in the program's list.
inline constexpr std::string_view kFallbackSpokenVoice = "en-us";

// Speaks text.
class VoiceSynthesizer {
 public:
  virtual ~VoiceSynthesizer() = default;
  // Starts speaking `text` with the given voice and rate (else the configured ones) and returns
  // without waiting for the speech to end.
  virtual VoiceResult<SpeechResult> speak(std::string_view text,
                                          std::optional<std::string> voice = std::nullopt,
                                          std::optional<std::uint32_t> rate_wpm = std::nullopt) = 0;
};

// Speaks through espeak-ng, one speech at a time, and turns reply text (often Markdown) into
// plain sentences. Thread-safe: any thread may speak, stop, list and configure at any time; the
// locks are held only for copies, swaps and the kill of a stop. Destroying the engine ends the
// speech in progress.
class LocalVoiceEngine final : public VoiceSynthesizer {
 public:
  // `program` is the espeak-ng program (tests pass a stand-in).
  explicit LocalVoiceEngine(
      std::filesystem::path program = std::filesystem::path(kDefaultVoiceProgram));

  LocalVoiceEngine(const LocalVoiceEngine&) = delete;
  LocalVoiceEngine& operator=(const LocalVoiceEngine&) = delete;

  // Prepares the text; when the engine is disabled or nothing is left, returns spoken false and
  // backend "muted" without touching a running speech. Otherwise stops the current speech and
  // starts `program -v VOICE -s RATE` with the prepared text on its standard input and its output
  // discarded; a voice that the program's list does not name (such as the default "Samantha") is
  // spoken as "en-us", while the result names the one asked for. Backend: "DOVRA TAVRIX Natural
  // Speech ({program} offline)". Fails with Io when the program cannot be started (the previous
  // speech is then already stopped). A speech that another speak stored meanwhile is killed and
  // reaped, so none escapes a stop. A speech is reaped as soon as it ends (no zombie waits for
  // the next speak or stop) and ends with this process.
  VoiceResult<SpeechResult> speak(std::string_view text,
                                  std::optional<std::string> voice = std::nullopt,
                                  std::optional<std::uint32_t> rate_wpm = std::nullopt) override;

  // Kills and reaps the speech in progress, if any (one that ended by itself is only reaped).
  // Idempotent; never fails.
  void stop_current_speech();

  // The English voices of `program --voices=en` (parse_espeak_voices); the fallback entry alone
  // when it cannot be run, fails or lists none. Waits for the program (at most 30 s). Never
  // empty.
  std::vector<VoiceOption> list_say_voices();

  [[nodiscard]] VoiceConfig get_config() const;
  void set_config(VoiceConfig config);

  // The pid of the speech in progress (not yet stopped), for tests and diagnostics.
  [[nodiscard]] std::optional<pid_t> active_speech_pid() const;

  // Reply text made fit for speaking: code blocks replaced by one notice, Markdown heading,
  // list and emphasis marks and double quotes removed, web addresses dropped, each line ended
  // as a sentence, blanks collapsed. Pure.
  static std::string prepare_natural_speech_text(std::string_view text);
  // The prepared text cut after each ".", "!" or "?" that ends a chunk of more than 17 bytes
  // (trimmed); the rest, if any, is the last chunk. Pure.
  static std::vector<std::string> split_for_streaming_speech(std::string_view text);

 private:
  // The ids the program lists, read once and kept (an empty or failed listing is read again).
  std::vector<std::string> known_voice_ids();
  std::vector<VoiceOption> run_listing();

  const std::filesystem::path program_;

  mutable std::mutex speech_mutex_;  // guards active_speech_
  std::optional<base::ChildProcess> active_speech_;

  mutable std::mutex config_mutex_;  // guards config_
  VoiceConfig config_;

  std::mutex voices_mutex_;  // guards voice_ids_
  std::vector<std::string> voice_ids_;
};

}  // namespace tavrix::voice
