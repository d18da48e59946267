#include "tavrix/ears/whisper_cpp_ears.hpp"

#include <fmt/format.h>

#include <system_error>

#include "tavrix/base/files.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/ears/audio_input.hpp"
#include "tavrix/ears/wake_sleep.hpp"
#include "tavrix/ears/wav_reader.hpp"

namespace tavrix::ears {
namespace {

using Clock = std::chrono::steady_clock;

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(ms.count());
}

}  // namespace

WhisperCppEars::WhisperCppEars(std::filesystem::path whisper_binary_path,
                               std::filesystem::path model_path, std::string wake_phrase,
                               std::string sleep_phrase,
                               std::optional<std::filesystem::path> mac_helper_path,
                               EarsOptions options)
    : whisper_binary_path_(std::move(whisper_binary_path)),
      model_path_(std::move(model_path)),
      wake_phrase_(std::move(wake_phrase)),
      sleep_phrase_(std::move(sleep_phrase)),
      mac_helper_path_(std::move(mac_helper_path)),
      options_(std::move(options)) {}

WhisperCppEars WhisperCppEars::for_folders(const std::filesystem::path& binaries_dir,
                                           const std::filesystem::path& models_dir,
                                           std::optional<std::filesystem::path> installed_model,
                                           std::optional<std::filesystem::path> mac_helper_path,
                                           EarsOptions options) {
  return {
      binaries_dir / "whisper.cpp" / "whisper-cli",
      installed_model ? std::move(*installed_model) : models_dir / "whisper" / "ggml-tiny.en.bin",
      std::string(kDefaultWakePhrase),
      std::string(kDefaultSleepPhrase),
      std::move(mac_helper_path),
      std::move(options)};
}

EarsStatus WhisperCppEars::status() const {
  return EarsStatus{
      .whisper_binary_found = path_exists(whisper_binary_path_),
      .whisper_binary_path = whisper_binary_path_.string(),
      .model_found = path_exists(model_path_),
      .model_path = model_path_.string(),
      .continuous_listening_supported = mac_helper_path_ && path_exists(*mac_helper_path_),
      .wake_phrase = wake_phrase_,
      .sleep_phrase = sleep_phrase_,
  };
}

EarsResult<TranscriptionResult> WhisperCppEars::transcribe(const std::filesystem::path& wav) const {
  const Clock::time_point start = Clock::now();
  if (!path_exists(whisper_binary_path_)) {
    return std::unexpected(EarsError::whisper_runtime_not_installed(whisper_binary_path_.string()));
  }
  if (!path_exists(model_path_)) {
    return std::unexpected(EarsError::whisper_model_not_installed(model_path_.string()));
  }

  const float rms = compute_wav_rms(wav).value_or(0.0F);
  if (rms < kSilenceRms) {  // NaN compares false and goes on to the transcriber
    return TranscriptionResult{.rms_energy = rms,
                               .latency_ms = elapsed_ms(start),
                               .engine = std::string(kSilenceGateEngine)};
  }

  base::ProcessSpec spec{
      .program = whisper_binary_path_.string(),
      .args = {"-m", base::path_argument(model_path_), "-f", base::path_argument(wav), "-l", "en",
               "-np", "--no-timestamps", "-ng"},
      .timeout = options_.whisper_time_limit,
      // It reads the user's audio and a decrypted model: it ends with the application.
      .on_parent_exit = base::OnParentExit::Kill,
  };
  // It starts in its own folder (the runner's default) and loads code from there alone.
  base::load_code_only_from_own_folder(spec);
  auto run = options_.runner->run(spec);
  if (!run) return std::unexpected(EarsError::io(base::start_error_text(run.error())));
  if (run->timed_out) {
    return std::unexpected(EarsError::speech_recognition_failed(fmt::format(
        "whisper-cli did not finish within {} s", format_seconds(options_.whisper_time_limit))));
  }
  if (!run->success()) {
    return std::unexpected(EarsError::speech_recognition_failed(std::move(run->stderr_text)));
  }

  std::string text = clean_whisper_output(run->stdout_text);
  WakeSleepAnalysis analysis = analyze_wake_and_sleep(text);
  return TranscriptionResult{
      .text = std::move(text),
      .cleaned_command = std::move(analysis.cleaned_command),
      .wake_word_detected = analysis.wake_word_detected,
      .sleep_directive_detected = analysis.sleep_directive_detected,
      .rms_energy = rms,
      .latency_ms = elapsed_ms(start),
      .engine = std::string(kWhisperEngine),
  };
}

WakeSleepAnalysis WhisperCppEars::analyze_wake_and_sleep(std::string_view text) const {
  return ears::analyze_wake_and_sleep(text, wake_phrase_, sleep_phrase_);
}

EarsResult<float> WhisperCppEars::compute_wav_rms(const std::filesystem::path& wav) {
  auto fd = base::open_read(wav);
  if (!fd) return std::unexpected(EarsError::wav_format(fd.error().message()));
  FdWavSource source(fd->get());
  auto rms = measure_wav_rms(source);
  if (!rms) return std::unexpected(EarsError::wav_format(std::move(rms).error()));
  return *rms;
}

EarsResult<void> WhisperCppEars::capture_mic_to_wav(std::uint64_t seconds,
                                                    const std::filesystem::path& out) const {
  return ears::capture_mic_to_wav(mac_helper_path_, seconds, out, options_);
}

std::string clean_whisper_output(std::string_view output) {
  std::string joined;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    const std::size_t end = std::min(output.find('\n', pos), output.size());
    const std::string_view line = base::trim(output.substr(pos, end - pos));
    if (!line.empty() && line.front() != '[') {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    pos = end + 1;
  }
  const std::string text = base::erase_all(joined, "[BLANK_AUDIO]");
  return std::string(base::trim(text));
}

std::string format_seconds(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace tavrix::ears
