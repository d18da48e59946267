#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_file.hpp"

namespace tavrix::desktop {

// Who the application is. The identifier names the GApplication and the desktop entry.
struct AppIdentity {
  std::string product_name;  // also the name the shell shows
  std::string version;
  std::string identifier;
  std::string package_name;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts, numbers without leading zeros;
// nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// One window the shell creates at start. Sizes are logical pixels; every other setting is the
// shell's default (resizable, decorated, visible, placed by the window manager).
struct WindowConfig {
  std::string label;
  std::string url;  // a page file of the application, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  Rgba background;
};

// Everything the window shell is built from. Built once at start, read-only afterwards.
struct AppContext {
  AppIdentity identity;
  SemanticVersion version;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::span<const EmbeddedFile> assets;            // the page's files, Brotli compressed
  std::span<const unsigned char> window_icon_png;  // the 32 × 32 icon

  // The window labelled `label`, if configured.
  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kMainWindowLabel = "main";
// The title the set-up hook gives window "main" once it exists.
inline constexpr std::string_view kMainWindowTitle = "DOVRA TAVRIX — Sovereign Personal AI";

// The application's configuration: identity, window "main", the page's policy and files, the
// window icon. Throws std::runtime_error when the version is not a semantic version or a page
// file is missing (neither happens with the values built in). Any thread; called once by the
// start-up on its context thread.
AppContext build_app_context();

}  // namespace tavrix::desktop
