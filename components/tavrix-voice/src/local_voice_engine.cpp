#include "tavrix/voice/local_voice_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tavrix/base/unicode.hpp"
#include "tavrix/voice/voice_list.hpp"

namespace tavrix::voice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kListingTimeLimit{30};

}  // namespace

LocalVoiceEngine::LocalVoiceEngine(std::filesystem::path program) : program_(std::move(program)) {}

VoiceResult<SpeechResult> LocalVoiceEngine::speak(std::string_view text,
                                                  std::optional<std::string> voice,
                                                  std::optional<std::uint32_t> rate_wpm) {
  const Clock::time_point start = Clock::now();
  const VoiceConfig config = get_config();
  SpeechResult result{.text = prepare_natural_speech_text(text),
                      .voice = voice.value_or(config.selected_voice),
                      .backend = "muted"};
  if (!config.enabled || base::trim(result.text).empty()) return result;

  const std::vector<std::string> known = known_voice_ids();
  const bool listed = std::find(known.begin(), known.end(), result.voice) != known.end();
  const std::string spoken_voice = listed ? result.voice : std::string(kFallbackSpokenVoice);

  stop_current_speech();
  auto child = base::ChildProcess::spawn({
      .program = program_.string(),
      .args = {"-v", spoken_voice, "-s", std::to_string(rate_wpm.value_or(config.rate_wpm))},
      .stdin_text = result.text,
      // A reply is not spoken on after the application has ended.
      .on_parent_exit = base::OnParentExit::Kill,
  });
  if (!child) return std::unexpected(VoiceError::io(base::start_error_text(child.error())));
  {
    std::lock_guard lock(speech_mutex_);
    // Another speak may have stored its speech since our stop; it must not outlive this one
    // unreachable by a stop.
    if (active_speech_) active_speech_->kill();
    active_speech_ = std::move(*child);
  }
  result.spoken = true;
  result.backend = fmt::format("DOVRA TAVRIX Natural Speech ({} offline)", program_.string());
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

void LocalVoiceEngine::stop_current_speech() {
  std::lock_guard lock(speech_mutex_);
  if (!active_speech_) return;
  active_speech_->kill();  // SIGKILL unless it has ended, then reaped
  active_speech_.reset();
}

std::vector<VoiceOption> LocalVoiceEngine::list_say_voices() {
  std::vector<VoiceOption> voices = run_listing();
  if (voices.empty()) return {fallback_voice()};
  return voices;
}

std::vector<VoiceOption> LocalVoiceEngine::run_listing() {
  auto run = base::system_process_runner()->run({
      .program = program_.string(),
      .args = {"--voices=en"},
      .timeout = kListingTimeLimit,
  });
  if (!run || !run->success()) return {};
  std::vector<VoiceOption> voices = parse_espeak_voices(run->stdout_text);
  if (!voices.empty()) {
    std::lock_guard lock(voices_mutex_);
    voice_ids_.clear();
    for (const VoiceOption& option : voices) voice_ids_.push_back(option.id);
  }
  return voices;
}

std::vector<std::string> LocalVoiceEngine::known_voice_ids() {
  {
    std::lock_guard lock(voices_mutex_);
    if (!voice_ids_.empty()) return voice_ids_;
  }
  (void)run_listing();
  std::lock_guard lock(voices_mutex_);
  return voice_ids_;
}

VoiceConfig LocalVoiceEngine::get_config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void LocalVoiceEngine::set_config(VoiceConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

std::optional<pid_t> LocalVoiceEngine::active_speech_pid() const {
  std::lock_guard lock(speech_mutex_);
  if (!active_speech_) return std::nullopt;
  return active_speech_->pid();
}

}  // namespace tavrix::voice
