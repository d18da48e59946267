// The whole audio upload path: the text the page sends (a data URL or bare Base64) through
// write_wav_from_base64 (the payload, its size limit, the decoder, the file) and then the WAV
// checks the recogniser makes on the file it wrote.
//
// An upload is written exactly when its payload is within the limit and decodes, and the file
// then holds the decoded bytes, mode 0600, in place of whatever was at the path (a link is
// replaced, its target untouched); a refusal gives its text and leaves the path as it was. The
// recogniser reads the written file as it reads the same bytes in memory, to the error text.
//
// Input: a control byte, then the text (bit 0 clear) or the audio the target encodes into a data
// URL (bit 0 set). Bits 1-2: what lies at the path before (nothing, a file, a link); bits 3-4: the
// limit (the real one, the payload's size, one byte less, or 16).

#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/ears/audio_input.hpp"
#include "tavrix/ears/wav_reader.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"

namespace ears = tavrix::ears;
namespace base = tavrix::base;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavrix::fuzz::ScratchDir scratch("audio_upload");
  scratch.clear();
  const fs::path out = scratch.path() / "tavrix_audio_1.wav";
  const fs::path victim = scratch.path() / "victim";

  tavrix::fuzz::ByteReader in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view rest = in.rest();
  std::string text;
  if ((control & 1) != 0) {
    text = "data:audio/wav;base64," + base::base64_encode(base::as_bytes(rest)) + "\n";
  } else {
    text = rest;
  }

  const int leftover = (control >> 1) & 3;
  if (leftover == 1) {
    tavrix::fuzz::write_whole(out, "an earlier upload");
  } else if (leftover >= 2) {
    tavrix::fuzz::write_whole(victim, "not to be touched");
    fs::create_symlink(victim, out);
  }

  const auto comma = text.rfind(',');
  const std::string_view payload =
      base::trim(comma == std::string::npos ? std::string_view(text)
                                            : std::string_view(text).substr(comma + 1));
  std::size_t limit = ears::kMaxUploadBase64Bytes;
  switch ((control >> 3) & 3) {
    case 1:
      limit = payload.size();
      break;
    case 2:
      limit = payload.empty() ? 0 : payload.size() - 1;
      break;
    case 3:
      limit = 16;
      break;
    default:
      break;
  }

  const auto written = ears::write_wav_from_base64(text, out, limit);
  const auto decoded = base::base64_decode(payload);
  if (payload.size() > limit) {
    FUZZ_CHECK(!written && written.error().message() ==
                               "Speech recognition failed: Audio upload too large: " +
                                   std::to_string(payload.size()) + " bytes (limit " +
                                   std::to_string(limit) + ")",
               written ? "written" : written.error().message());
  } else if (!decoded) {
    FUZZ_CHECK(!written && written.error().message().starts_with(
                               "Speech recognition failed: Invalid base64 audio: "),
               written ? "written" : written.error().message());
  } else {
    FUZZ_CHECK(written.has_value(), written.error().message());
  }
  if ((control & 1) != 0 && payload.size() <= limit) FUZZ_CHECK(written.has_value());

  if (leftover >= 2)
    FUZZ_CHECK(tavrix::fuzz::read_whole(victim) == "not to be touched", "a link was followed");
  struct stat info {};
  if (!written) {
    // Refused before anything was written: the path is as it was.
    const int found = ::lstat(out.c_str(), &info);
    FUZZ_CHECK(leftover == 0
                   ? found != 0
                   : found == 0 && (leftover == 1 ? S_ISREG(info.st_mode) : S_ISLNK(info.st_mode)),
               "the path changed on a refusal");
    return 0;
  }
  FUZZ_CHECK(
      ::lstat(out.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600,
      "not a private regular file");
  const std::string stored = tavrix::fuzz::read_whole(out);
  FUZZ_CHECK(base::Bytes(stored.begin(), stored.end()) == *decoded, "the file is not the audio");

  // The recogniser's checks of the file agree with the reader over the same bytes in memory.
  ears::MemoryWavSource source(*decoded);
  const auto in_memory = ears::measure_wav_rms(source);
  const auto from_file = ears::WhisperCppEars::compute_wav_rms(out);
  FUZZ_CHECK(in_memory.has_value() == from_file.has_value());
  if (in_memory) {
    FUZZ_CHECK((std::isnan(*in_memory) && std::isnan(*from_file)) || *in_memory == *from_file);
  } else {
    FUZZ_CHECK(from_file.error().message() == "WAV format error: " + in_memory.error(),
               from_file.error().message());
  }
  return 0;
}
