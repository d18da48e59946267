// What the window lets a page do, decided from the addresses WebKit hands over (of every
// navigation, download and capture request, whatever page asks). Input: one byte whose low three
// bits ask for sound, video and the screen, then the address.
// Properties: an address counts as the application's own page only when GLib's URI parser reads
// it with the scheme "tavrix", the host "localhost", no port and no user; an own blob is "blob:"
// before an own page, and nothing else; capture is allowed exactly when the own page asks for
// sound alone.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "page_rules.hpp"

namespace {

// Whether GLib reads `uri` as an address of tavrix://localhost.
bool glib_reads_own_origin(const std::string& uri) {
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(
      uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED), &error);
  if (parsed == nullptr) {
    g_error_free(error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme != nullptr && std::string_view(scheme) == "tavrix" && host != nullptr &&
                   std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
                   g_uri_get_userinfo(parsed) == nullptr &&
                   std::string_view(g_uri_get_path(parsed)).starts_with('/');
  g_uri_unref(parsed);
  return own;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace desktop = tavrix::desktop;
  tavrix::fuzz::ByteReader input(data, size);
  const std::uint8_t flags = input.byte();
  const desktop::CaptureRequest request{
      .audio = (flags & 1) != 0, .video = (flags & 2) != 0, .display = (flags & 4) != 0};
  const std::string_view uri = input.rest();
  // GLib reads a C string: what follows a NUL is not part of the address it sees.
  const std::string text(uri.substr(0, uri.find('\0')));

  const bool own = desktop::is_own_page(uri);
  if (own) FUZZ_CHECK(glib_reads_own_origin(text), text);
  FUZZ_CHECK(desktop::is_own_blob(uri) ==
                 (uri.starts_with("blob:") && desktop::is_own_page(uri.substr(5))),
             text);
  FUZZ_CHECK(desktop::allow_capture(uri, request) ==
                 (own && request.audio && !request.video && !request.display),
             text);
  return 0;
}
