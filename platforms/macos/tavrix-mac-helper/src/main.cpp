// tavrix-mac-helper: reports whether keystrokes can be sent to the desktop, and records the
// microphone into a 16 kHz mono 16-bit WAV file. One command per run; no state, no settings.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "alsa_capture.hpp"
#include "helper_args.hpp"
#include "recorder.hpp"
#include "x_input.hpp"

namespace {

using namespace tavrix::mac_helper;

// The longest wait for the X display to answer.
constexpr std::chrono::seconds kDisplayWait{5};

void print_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const HelperInvocation invocation = parse_helper_args(args);
  switch (invocation.command) {
    case HelperCommand::Usage:
      print_line(stdout, kUsage);
      return 0;
    case HelperCommand::CheckAccessibility:
    case HelperCommand::RequestAccessibility:
      // There is no permission prompt to show: both commands give the same answer. The exit is
      // immediate because a display that never answered still holds a thread.
      print_line(stdout, x_input_available(kDisplayWait) ? "true" : "false");
      std::_Exit(0);
    case HelperCommand::Record: {
      silence_alsa_messages();
      AlsaCapture microphone;
      const RecordResult result = record(invocation, microphone);
      if (!result.stdout_line.empty()) print_line(stdout, result.stdout_line);
      if (!result.stderr_line.empty()) print_line(stderr, result.stderr_line);
      return result.exit_status;
    }
  }
  return 0;
}
