#pragma once

// Reading what the X tools print about windows: the ids xdotool's search lists and the WM_CLASS
// property as xprop prints it in hexadecimal. Both come from other programs' windows (any X
// client chooses its own class), so they are read strictly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::hands {

// The most window ids taken from one search.
inline constexpr std::size_t kMaxWindowCandidates = 64;

// The two strings of a window's WM_CLASS property.
struct WindowClassHint {
  std::string instance;
  std::string window_class;

  friend bool operator==(const WindowClassHint&, const WindowClassHint&) = default;
};

// The window ids of `xdotool search` output: one decimal id per line (at most 10 digits, no
// sign); other lines are passed over; at most kMaxWindowCandidates, in their order.
std::vector<std::string> parse_window_ids(std::string_view output);

// WM_CLASS from `xprop -notype -f WM_CLASS 8x WM_CLASS` output, which lists the property's bytes
// ("WM_CLASS = 0x77, 0x61, 0x0, 0x57, 0x41, 0x0"): exactly two strings, each ended by a NUL (the
// last NUL may be missing), neither holding a NUL. Nothing for any other output ("WM_CLASS:  not
// found.", a malformed byte, one or three strings), so a class can never be read from the
// instance name or from text a client put inside its strings.
std::optional<WindowClassHint> parse_wm_class_hex(std::string_view output);

}  // namespace tavrix::hands
