#pragma once

#include <chrono>
#include <string>

#include "tavrix/base/process.hpp"
#include "tavrix/testing/processes.hpp"

namespace tavrix::hands {

// Whether the X clipboard on `display` comes to hold `expected`, read with xclip. A copy returns
// once xclip has handed the text to a copy of itself in the background, which takes the
// selection a moment later (later still on a loaded machine), so the clipboard is read until it
// holds the text or a generous limit passes. `last` receives the final reading, or the reader's
// error.
inline bool x_clipboard_comes_to_hold(const std::string& display, const std::string& expected,
                                      std::string& last) {
  const base::ProcessSpec spec{.program = "/usr/bin/xclip",
                               .args = {"-selection", "clipboard", "-o"},
                               .env = {{"DISPLAY", display}},
                               .timeout = std::chrono::seconds(30)};
  return tavrix::testing::eventually([&] {
    auto ran = base::SystemProcessRunner().run(spec);
    if (!ran) {
      last = "xclip: " + ran.error().message();
      return false;
    }
    last = ran->success() ? ran->stdout_text : "xclip: " + ran->stderr_text;
    return ran->success() && ran->stdout_text == expected;
  });
}

}  // namespace tavrix::hands
