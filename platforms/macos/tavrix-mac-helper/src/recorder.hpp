#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "helper_args.hpp"

namespace tavrix::mac_helper {

// A microphone as the recorder uses it. Errors are negative errno values (ALSA's convention).
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Opens the capture device. 0, or a negative errno (-EACCES/-EPERM when access is refused).
  virtual int open() = 0;
  // Asks for signed 16-bit little-endian mono samples at 16 kHz, converted by the sound system
  // where the hardware differs. 0, or a negative errno.
  virtual int set_format() = 0;
  // Reads up to buffer.size() / 2 frames into the buffer (2 bytes a frame, little-endian),
  // recovering from overruns itself. The frames read (at least 1), or a negative errno when
  // the stream cannot go on.
  virtual long read(std::span<std::uint8_t> buffer) = 0;
  // The text of an error code.
  virtual std::string describe(int error) = 0;
};

// What one record run ends with: the exit status and the line for standard output or error.
struct RecordResult {
  int exit_status = 0;
  std::string stdout_line;  // "recorded:{path}" on success
  std::string stderr_line;  // the failure text otherwise
};

inline constexpr std::string_view kAccessDenied =
    "Microphone access denied by the ALSA capture device permissions (audio group).";
inline constexpr std::string_view kInitFailed =
    "Failed to initialize ALSA audio hardware recorder.";
inline constexpr std::string_view kRecorderErrorPrefix = "Recorder error: ";

// Records exactly frames_for(seconds) frames from the device into a WAV file at out_path. The
// file is written as a new mode-0600 temporary file beside the path and renamed over it, so a
// link or file already at the path is replaced, never written through, and no partial file is
// left on failure. Exit statuses: 0 success; 2 access to the device refused; 3 the device could
// not be opened or a read failed; 4 the format could not be set or the file could not be
// written ("Recorder error: " and the system's text).
RecordResult record(const HelperInvocation& invocation, CaptureDevice& device);

}  // namespace tavrix::mac_helper
