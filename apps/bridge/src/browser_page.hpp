#pragma once

#include <optional>
#include <string_view>

#include "bridge_server.hpp"

namespace tavrix::bridge {

// The stand-in of the window's global object that the bridge adds to the page.
inline constexpr std::string_view kShellStandinPath = "/shell-standin.js";

// What GET `path` answers in a browser: the page's files ("/" is "/index.html", with the
// stand-in's script added before the page's own) and the stand-in itself, each with the page's
// content security policy; nothing for any other path. Any thread.
std::optional<StaticAsset> browser_page_asset(std::string_view path);

}  // namespace tavrix::bridge
