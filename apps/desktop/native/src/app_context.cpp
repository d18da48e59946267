/*
 * Parses version strings and assembles the configuration the window shell starts from.
 * build_app_context fills one AppContext from built-in values and the embedded page and icon
 * files, and throws as soon as a piece it needs is absent, so a returned context is complete. The
 * version text goes through parse_semantic_version, which peels off the optional suffixes before
 * reading the three numbers.
 */
#include "app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "icon_files.hpp"
#include "page_assets.hpp"
#include "page_files.hpp"

namespace tavrix::desktop {
namespace {

constexpr std::string_view kWindowIconKey = "32x32.png";

// Refuses a leading zero but accepts "0" itself. The end pointer must reach the end of the text,
// so "1x" fails although from_chars reads the 1, and a value beyond 64 bits fails through ec.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot is caught: for "a." the second round starts at 2, finds
  // an empty part and refuses the text.
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The build part is cut first because it may itself contain a dash: in "1.0.0+a-b" the dash
  // belongs to the build, not to a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1))) return std::nullopt;
    text = text.substr(0, dash);
  }
  SemanticVersion version;
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (!read_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

// The pointer refers into windows, so it holds only while that vector is unchanged. The first
// matching label wins.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

AppContext build_app_context() {
  AppContext context;
  context.identity = AppIdentity{.product_name = "DOVRA TAVRIX",
                                 .version = "0.1.0",
                                 .identifier = "com.brimvale.vediravadev",
                                 .package_name = "tavrix-desktop"};
  const auto version = parse_semantic_version(context.identity.version);
  if (!version) throw std::runtime_error("the version is not a semantic version");
  context.version = *version;
  context.windows.push_back(WindowConfig{.label = std::string(kMainWindowLabel),
                                         .url = "index.html",
                                         .title = "DOVRA TAVRIX — Davuv Intelligence",
                                         .width = 1340,
                                         .height = 860,
                                         .min_width = 390,
                                         .min_height = 640,
                                         .background = Rgba{3, 5, 8, 255}});
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.assets = page_files();
  // Keys are compared with their leading slash, unlike the window's url.
  for (const std::string_view path : {"/index.html", "/app.js", "/style.css"}) {
    bool found = false;
    for (const EmbeddedFile& file : context.assets) found = found || file.key == path;
    if (!found) throw std::runtime_error("a page file is missing: " + std::string(path));
  }
  for (const EmbeddedFile& file : icon_files()) {
    if (file.key == kWindowIconKey) context.window_icon_png = file.data;
  }
  // An icon entry that is absent and one that holds no bytes end alike here, since the span starts
  // empty.
  if (context.window_icon_png.empty()) throw std::runtime_error("the window icon is missing");
  return context;
}

}  // namespace tavrix::desktop
