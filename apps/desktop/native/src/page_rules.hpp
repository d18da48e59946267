#pragma once

#include <string_view>

namespace tavrix::desktop {

// What the window lets a page do, decided from addresses alone. Pure; any thread.

// The application's own page: an address under tavrix://localhost/ and nothing else.
bool is_own_page(std::string_view uri);

// A blob the application's own page made (the only thing it may download).
bool is_own_blob(std::string_view uri);

// What a page asks to capture.
struct CaptureRequest {
  bool audio = false;
  bool video = false;
  bool display = false;  // the screen or a window
};

// The microphone, for the application's own page and for sound only.
bool allow_capture(std::string_view page_uri, CaptureRequest request);

}  // namespace tavrix::desktop
