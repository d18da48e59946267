#include "x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

namespace tavrix::mac_helper {
namespace {

// Xlib ends the process after this handler returns; a connection lost half-way instead parks
// its thread, and the waiting caller sees no answer in time: "not available".
int park_on_lost_connection(Display* /*display*/) {
  for (;;) ::pause();
}

bool probe_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool has_xtest =
      XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
  XCloseDisplay(display);
  return has_xtest;
}

}  // namespace

bool x_input_available(std::chrono::milliseconds wait) {
  XSetIOErrorHandler(&park_on_lost_connection);
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  std::thread([answer] { answer->set_value(probe_display()); }).detach();
  if (result.wait_for(wait) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace tavrix::mac_helper
