#include "alsa_capture.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace tavrix::mac_helper {
namespace {

// Half a second of buffering between the sound system and the reads.
constexpr unsigned kLatencyMicros = 500000;

void ignore_alsa_message(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                         const char* /*fmt*/, ...) {}

}  // namespace

void silence_alsa_messages() {
  snd_lib_error_set_handler(&ignore_alsa_message);
}

AlsaCapture::~AlsaCapture() {
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
}

int AlsaCapture::open() {
  return snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, 0);
}

int AlsaCapture::set_format() {
  // soft_resample = 1: ALSA's plug layer converts rate, width and channels where needed.
  return snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1,
                            kLatencyMicros);
}

long AlsaCapture::read(std::span<std::uint8_t> buffer) {
  const auto frames = static_cast<snd_pcm_uframes_t>(buffer.size() / 2);
  for (;;) {
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer.data(), frames);
    if (got > 0) return static_cast<long>(got);
    if (got == -EAGAIN) continue;
    if (got == 0) return -EIO;
    // Overrun (-EPIPE), suspend (-ESTRPIPE) and interruption (-EINTR) are recoverable.
    if (const int rc = snd_pcm_recover(pcm_, static_cast<int>(got), 1); rc < 0) return rc;
  }
}

std::string AlsaCapture::describe(int error) {
  return snd_strerror(error);
}

}  // namespace tavrix::mac_helper
