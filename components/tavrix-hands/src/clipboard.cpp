#include <cstdlib>
#include <string>

#include "tavrix/hands/device_hands.hpp"

namespace tavrix::hands {
namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

struct ClipboardTool {
  std::string_view name;
  std::string_view program;
  std::vector<std::string> args;
};

// X11 unless the session is Wayland only; with neither, xclip reports the missing display.
ClipboardTool clipboard_tool() {
  if (!is_set("DISPLAY") && is_set("WAYLAND_DISPLAY")) return {"wl-copy", "/usr/bin/wl-copy", {}};
  return {"xclip", "/usr/bin/xclip", {"-selection", "clipboard"}};
}

}  // namespace

HandsResult<void> DeviceHands::set_clipboard(std::string_view text) const {
  ClipboardTool tool = clipboard_tool();
  base::ProcessSpec spec;
  spec.program = tool.program;
  spec.args = std::move(tool.args);
  spec.stdin_text = std::string(text);
  spec.max_output_bytes = 64 * 1024;
  // The runner returns when the tool exits; xclip leaves a copy of itself behind to serve the
  // selection, which is not waited for.
  auto ran = options_.runner->run(spec);
  if (!ran) return std::unexpected(HandsError::io(base::start_error_text(ran.error())));
  if (!ran->success()) {
    return std::unexpected(HandsError::os_automation(std::string(tool.name) + " failed"));
  }
  return {};
}

}  // namespace tavrix::hands
