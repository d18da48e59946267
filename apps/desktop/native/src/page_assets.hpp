#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrix::desktop {

// The content security policy of the page, sent with each of its files (by the window's own
// scheme and by tavrix-bridge). The page may load only its own files, inline styles and scripts,
// blob: and data: URLs; it may connect only to itself, to 127.0.0.1 and to the window's scheme.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' 'unsafe-inline' blob: data:; media-src 'self' blob: data:; "
    "connect-src 'self' http://127.0.0.1:* tavrix: tavrix://localhost";

// The scheme and host the window loads the page from: tavrix://localhost/index.html.
inline constexpr std::string_view kPageScheme = "tavrix";
inline constexpr std::string_view kPageOrigin = "tavrix://localhost";

// One file of the page, decompressed.
struct PageAsset {
  std::string content_type;  // with its charset
  std::string body;
};

// The page's file at `path` ("/index.html", "/style.css", "/app.js" and the modules it imports,
// such as "/models.js"; "/" is "/index.html"), decompressed from the program's Brotli copy;
// nothing for any other path. Any thread.
std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace tavrix::desktop
