#pragma once

#include "recorder.hpp"

using snd_pcm_t = struct _snd_pcm;

namespace tavrix::mac_helper {

// Silences ALSA's own diagnostics for this process, so that standard error carries only the
// helper's line. Call once before the first ALSA call.
void silence_alsa_messages();

// The ALSA capture PCM "default". Closed on destruction.
class AlsaCapture final : public CaptureDevice {
 public:
  AlsaCapture() = default;
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;
  ~AlsaCapture() override;

  int open() override;
  int set_format() override;
  long read(std::span<std::uint8_t> buffer) override;
  std::string describe(int error) override;

 private:
  snd_pcm_t* pcm_ = nullptr;
};

}  // namespace tavrix::mac_helper
