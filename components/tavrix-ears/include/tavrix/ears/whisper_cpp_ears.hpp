#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/process.hpp"
#include "tavrix/ears/ears_error.hpp"
#include "tavrix/ears/records.hpp"

namespace tavrix::ears {

// Engine labels of a transcription result.
inline constexpr std::string_view kSilenceGateEngine = "whisper.cpp (VAD silence gate)";
inline constexpr std::string_view kWhisperEngine = "whisper.cpp (100% offline MIT)";
// A recording whose RMS energy is below this is silence and is not transcribed.
inline constexpr float kSilenceRms = 0.001F;

// How the recogniser runs its programs. The defaults are the shipped ones; tests shorten the
// limits and may substitute the runner.
struct EarsOptions {
  // whisper-cli is killed when it runs longer.
  std::chrono::milliseconds whisper_time_limit{std::chrono::seconds(600)};
  // The helper program is killed when a capture of N seconds runs longer than N plus this.
  std::chrono::milliseconds helper_extra_time{std::chrono::seconds(30)};
  std::shared_ptr<base::ProcessRunner> runner = base::system_process_runner();
};

// A speech recogniser: reports its state and turns a WAV file into text.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Reads the file system; never fails.
  [[nodiscard]] virtual EarsStatus status() const = 0;
  // Transcribes the WAV file, blocking the calling thread while the transcriber runs (call it
  // from a worker, never from the window's thread). The caller keeps the file in place and
  // removes it afterwards.
  [[nodiscard]] virtual EarsResult<TranscriptionResult> transcribe(
      const std::filesystem::path& wav) const = 0;
};

// The recogniser over the whisper.cpp command-line transcriber `whisper-cli`. Holds five values
// and no other state; not synchronised: its owner (the core) keeps it behind a lock, and a
// transcription holds that lock while it runs.
class WhisperCppEars final : public SpeechRecognizer {
 public:
  WhisperCppEars(std::filesystem::path whisper_binary_path, std::filesystem::path model_path,
                 std::string wake_phrase, std::string sleep_phrase,
                 std::optional<std::filesystem::path> mac_helper_path, EarsOptions options = {});

  // The core's recogniser: whisper-cli at binaries_dir/whisper.cpp/whisper-cli, the installed
  // speech model when there is one, else models_dir/whisper/ggml-tiny.en.bin, and the default
  // wake and sleep phrases.
  static WhisperCppEars for_folders(const std::filesystem::path& binaries_dir,
                                    const std::filesystem::path& models_dir,
                                    std::optional<std::filesystem::path> installed_model,
                                    std::optional<std::filesystem::path> mac_helper_path,
                                    EarsOptions options = {});

  [[nodiscard]] const std::filesystem::path& whisper_binary_path() const {
    return whisper_binary_path_;
  }
  [[nodiscard]] const std::filesystem::path& model_path() const { return model_path_; }
  // Points the recogniser at another model file (a selected model, or a runtime copy for the
  // length of one transcription).
  void set_model_path(std::filesystem::path model_path) { model_path_ = std::move(model_path); }
  [[nodiscard]] const std::string& wake_phrase() const { return wake_phrase_; }
  [[nodiscard]] const std::string& sleep_phrase() const { return sleep_phrase_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& mac_helper_path() const {
    return mac_helper_path_;
  }

  [[nodiscard]] EarsStatus status() const override;

  // Checks that the program and then the model exist (WhisperRuntimeNotInstalled,
  // WhisperModelNotInstalled); measures the recording (an error counts as 0) and returns at once
  // with the silence-gate label when it is below kSilenceRms, starting nothing; otherwise runs
  // `whisper-cli -m MODEL -f WAV -l en -np --no-timestamps -ng` with empty input. A program that
  // cannot be started is Io; a non-zero exit or a signal is SpeechRecognitionFailed with its
  // standard error as printed; one that runs past the time limit is killed and reported as
  // "whisper-cli did not finish within {n} s". Exit 0: the cleaned output, analysed for wake and
  // sleep phrases.
  [[nodiscard]] EarsResult<TranscriptionResult> transcribe(
      const std::filesystem::path& wav) const override;

  // analyze_wake_and_sleep (wake_sleep.hpp) with this recogniser's phrases.
  [[nodiscard]] WakeSleepAnalysis analyze_wake_and_sleep(std::string_view text) const;

  // The RMS energy of a WAV file (measure_wav_rms). A file that cannot be opened (a symbolic
  // link or special file included) or a header the reader refuses fails with WavFormat.
  static EarsResult<float> compute_wav_rms(const std::filesystem::path& wav);

  // Records `seconds` of microphone audio into `out` through the helper program
  // (capture_mic_to_wav in audio_input.hpp). Blocks until the helper ends.
  [[nodiscard]] EarsResult<void> capture_mic_to_wav(std::uint64_t seconds,
                                                    const std::filesystem::path& out) const;

 private:
  std::filesystem::path whisper_binary_path_;
  std::filesystem::path model_path_;
  std::string wake_phrase_;
  std::string sleep_phrase_;
  std::optional<std::filesystem::path> mac_helper_path_;
  EarsOptions options_;
};

// The transcript in whisper-cli's standard output: lines (a "\r" before "\n" dropped) trimmed,
// empty ones and those starting with "[" dropped, the rest joined by single spaces, every
// "[BLANK_AUDIO]" removed, and the whole trimmed.
std::string clean_whisper_output(std::string_view output);

// "600", "0.25": a duration in seconds, with a fraction only when it is not whole.
std::string format_seconds(std::chrono::milliseconds duration);

}  // namespace tavrix::ears
