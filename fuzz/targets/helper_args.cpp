// The helper program's command line (arguments from the desktop application, or anyone who
// runs it). Input: the arguments after the program name, separated by NUL bytes. The command is
// the usage unless the first argument is exactly one of the three command words; a recording
// lasts a finite time whose samples fit a WAV file's sizes; the output path is the default or
// one of the arguments; and a duration that counts is the number the text spells (strtod agrees)
// and is spelled with decimal digits, signs, a point and an exponent only.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "helper_args.hpp"

namespace {

namespace helper = tavrix::mac_helper;

bool decimal_characters_only(std::string_view text) {
  return text.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrix::fuzz::ByteReader input(data, size);
  std::vector<std::string_view> args{"tavrix-mac-helper"};
  while (!input.empty() && args.size() < 64) args.push_back(input.until('\0'));

  const helper::HelperInvocation parsed = helper::parse_helper_args(args);
  const helper::HelperInvocation again = helper::parse_helper_args(args);
  FUZZ_CHECK(parsed.command == again.command && parsed.out_path == again.out_path &&
             parsed.seconds == again.seconds);

  const std::string_view word = args.size() > 1 ? args[1] : std::string_view("help");
  if (word != "check-accessibility" && word != "request-accessibility" && word != "record") {
    FUZZ_CHECK(parsed.command == helper::HelperCommand::Usage);
  }
  FUZZ_CHECK(std::isfinite(parsed.seconds));
  const std::uint64_t frames = helper::frames_for(parsed.seconds);
  FUZZ_CHECK(36 + 2 * frames <= 0xFFFFFFFFULL, std::to_string(parsed.seconds));
  bool path_from_args = parsed.out_path == helper::kDefaultOutPath;
  for (std::size_t i = 2; i < args.size(); ++i) path_from_args |= parsed.out_path == args[i];
  FUZZ_CHECK(path_from_args, parsed.out_path);

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string text(args[i]);
    const double seconds = helper::parse_seconds(text);
    FUZZ_CHECK(std::isfinite(seconds), text);
    if (seconds != helper::kDefaultSeconds) {
      FUZZ_CHECK(decimal_characters_only(text), text);
      char* end = nullptr;
      FUZZ_CHECK(std::strtod(text.c_str(), &end) == seconds && *end == '\0', text);
    }
  }
  return 0;
}
