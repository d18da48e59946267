#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrix::mac_helper {

inline constexpr std::string_view kUsage =
    "Usage: tavrix-mac-helper [check-accessibility | request-accessibility | record --seconds N "
    "--out PATH]";
inline constexpr double kDefaultSeconds = 5.0;
inline constexpr std::string_view kDefaultOutPath = "/tmp/tavrix_mic.wav";
inline constexpr std::uint32_t kSampleRate = 16000;

enum class HelperCommand { Usage, CheckAccessibility, RequestAccessibility, Record };

// One run's request: the command and, for record, the duration and output path.
struct HelperInvocation {
  HelperCommand command = HelperCommand::Usage;
  double seconds = kDefaultSeconds;
  std::string out_path{kDefaultOutPath};
};

// Reads the command line (args[0] is the program name). The command word is compared whole and
// case-sensitively; no word or an unknown one asks for the usage. For record, the options from
// the second argument on are scanned left to right: "--seconds V" and "--out V" take the next
// argument as their value whatever it looks like, a later one overrides an earlier one, and
// anything else (an unknown word, or an option with no value after it) is skipped. A seconds
// value that parse_seconds refuses resets the duration to the default. Pure.
HelperInvocation parse_helper_args(std::span<const std::string_view> args);

// A duration counts when the whole text is a finite decimal number (optional sign, digits,
// optional fraction and exponent; no blanks, no hexadecimal, no inf or nan) whose samples fit a
// WAV file's 32-bit sizes; anything else gives the default of 5 seconds. Pure.
double parse_seconds(std::string_view text);

// The number of frames a recording of `seconds` holds: round(seconds x 16000), 0 when zero or
// below. `seconds` is a value parse_seconds returned.
std::uint32_t frames_for(double seconds);

}  // namespace tavrix::mac_helper
