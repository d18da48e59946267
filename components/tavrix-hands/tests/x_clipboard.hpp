#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tavrix/base/process.hpp"

namespace tavrix::hands {

// The X clipboard's text on `display`, read with xclip (empty, with a test failure, when it
// cannot be read).
inline std::string read_x_clipboard(const std::string& display) {
  base::ProcessSpec spec{.program = "/usr/bin/xclip",
                         .args = {"-selection", "clipboard", "-o"},
                         .env = {{"DISPLAY", display}},
                         .timeout = std::chrono::seconds(30)};
  auto ran = base::SystemProcessRunner().run(spec);
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error().message());
  return ran ? ran->stdout_text : std::string();
}

}  // namespace tavrix::hands
