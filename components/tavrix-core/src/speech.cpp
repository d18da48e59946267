// The core's speech operations: transcriptions with a leased runtime copy of the speech model,
// from the microphone or from uploaded audio.
#include <algorithm>

#include "tavrix/brain/model_boot.hpp"
#include "tavrix/core/tavrix_core.hpp"
#include "tavrix/ears/audio_input.hpp"

namespace tavrix::core {

CoreResult<ears::TranscriptionResult> TavrixCore::transcribe_with_model_lease(
    const std::filesystem::path& wav) const {
  // The selection's lock is held only while the id is copied.
  brain::RuntimeModel model =
      TAVRIX_TRY(models_->prepare_runtime_model(models_->active_whisper_model()));
  ears::EarsResult<ears::TranscriptionResult> result;
  {
    auto recogniser = ears_->lock();
    recogniser->set_model_path(model.path);
    result = recogniser->transcribe(wav);
    if (auto installed = brain::resolve_model_path(*models_)) {
      recogniser->set_model_path(std::move(*installed));
    }
  }
  if (model.lease) model.lease->cleanup();
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

CoreResult<ears::TranscriptionResult> TavrixCore::record_and_transcribe_mic(
    std::uint64_t seconds) const {
  const std::uint64_t clamped = std::clamp<std::uint64_t>(seconds, 1, kLongestMicSeconds);
  // The file is this request's from the capture until it is removed.
  ears::TempWavFile wav = ears::TempWavFile::acquire(ears::TempWavKind::Microphone);
  auto captured = ears_->lock()->capture_mic_to_wav(clamped, wav.path());
  if (!captured) {
    wav.keep_file();
    return std::unexpected(std::move(captured.error()));
  }
  return transcribe_with_model_lease(wav.path());
}

CoreResult<ears::TranscriptionResult> TavrixCore::transcribe_audio_base64(
    std::string_view wav_base64) const {
  ears::TempWavFile wav = ears::TempWavFile::acquire(ears::TempWavKind::Upload);
  if (auto written = ears::write_wav_from_base64(wav_base64, wav.path()); !written) {
    // Nothing of this request is there: a bad payload writes nothing, a failed write removes
    // what it wrote.
    wav.keep_file();
    return std::unexpected(std::move(written.error()));
  }
  return transcribe_with_model_lease(wav.path());
}

}  // namespace tavrix::core
