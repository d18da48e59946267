#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrix/ears/ears_error.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"

namespace tavrix::ears {

// The capture failure when no helper program is configured or it does not exist.
inline constexpr std::string_view kHelperMissingText =
    "tavrix-mac-helper not compiled or microphone permission not granted";
// The most Base64 text an upload may hold (48 MiB of audio).
inline constexpr std::size_t kMaxUploadBase64Bytes = std::size_t{64} * 1024 * 1024;

// Records the microphone by running `helper record --seconds N --out OUT` and waiting for it.
// Fails with MicrophoneCaptureUnavailable and kHelperMissingText, starting nothing, when the
// helper is unset or missing; with Io when it cannot be started; with MicrophoneCaptureUnavailable
// and its standard error as printed when it exits non-zero, dies by a signal, or exits 0 without
// writing `out`; and with "tavrix-mac-helper did not finish within {n} s" when it runs longer than
// the seconds plus options.helper_extra_time (it is then killed). `out` is left as it is, whatever
// the outcome. Blocks the calling thread.
EarsResult<void> capture_mic_to_wav(const std::optional<std::filesystem::path>& helper,
                                    std::uint64_t seconds, const std::filesystem::path& out,
                                    const EarsOptions& options = {});

// Writes uploaded audio to `out`: the text after the last comma (all of it without one; so a data
// URL or a bare payload), trimmed, decoded as strict standard Base64. A payload over
// `max_base64_bytes` (kMaxUploadBase64Bytes unless a test lowers it) fails with
// SpeechRecognitionFailed "Audio upload too large: {n} bytes (limit {max})" and a bad one with
// SpeechRecognitionFailed "Invalid base64 audio: {why}", before anything is written. A file left at
// `out` is then removed (a symbolic link itself, never its target) and `out` created anew, mode
// 0600, exclusively and without following links; a failure there or while writing is Io, and a
// partial file is removed. The bytes are not checked to be WAV.
EarsResult<void> write_wav_from_base64(std::string_view text, const std::filesystem::path& out,
                                       std::size_t max_base64_bytes = kMaxUploadBase64Bytes);

// The two temporary audio files of a process.
enum class TempWavKind {
  Microphone,  // "tavrix_mic_{pid}.wav"
  Upload,      // "tavrix_audio_{pid}.wav"
};

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();
// dir / "tavrix_mic_{pid}.wav" or dir / "tavrix_audio_{pid}.wav", the pid in decimal.
std::filesystem::path temp_wav_path(TempWavKind kind, const std::filesystem::path& dir);

// Removes the temporary audio files that ended processes left in `dir`: "tavrix_mic_{pid}.wav"
// and "tavrix_audio_{pid}.wav" whose pid names no live process (a crash or a kill during a capture
// or an upload leaves the user's speech there in the clear). The files of live processes, this
// one's among them, stay; names of any other form are not touched; a link is removed itself,
// never followed; errors are ignored. Returns what was removed.
std::vector<std::filesystem::path> remove_orphaned_temp_wavs(
    const std::filesystem::path& dir = system_temp_dir());

// Exclusive use of one temporary WAV path within this process, from writing (or capture) to
// removal: a second request for the same path waits until the first has released it, so requests
// never transcribe or delete each other's audio. Releasing removes the file (errors ignored)
// unless keep_file() was called. Move-only; the holder may be any one thread.
class TempWavFile {
 public:
  // Blocks until the path is free, then holds it.
  static TempWavFile acquire(TempWavKind kind,
                             const std::filesystem::path& dir = system_temp_dir());

  TempWavFile(TempWavFile&& other) noexcept;
  TempWavFile& operator=(TempWavFile&& other) noexcept;
  TempWavFile(const TempWavFile&) = delete;
  TempWavFile& operator=(const TempWavFile&) = delete;
  ~TempWavFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Leaves the file in place when released (a failed capture keeps its output).
  void keep_file() { keep_ = true; }

 private:
  explicit TempWavFile(std::filesystem::path path) : path_(std::move(path)) {}
  void release();

  std::filesystem::path path_;
  bool held_ = true;
  bool keep_ = false;
};

}  // namespace tavrix::ears
