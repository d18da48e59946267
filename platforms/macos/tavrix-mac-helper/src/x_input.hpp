#pragma once

#include <chrono>

namespace tavrix::mac_helper {

// Whether keystrokes can be sent to the desktop: an X display (DISPLAY) opens within `wait`
// and offers the XTEST extension. A display that does not answer in time counts as absent; the
// attempt then goes on in a detached thread, so the caller should end the process soon after.
bool x_input_available(std::chrono::milliseconds wait);

}  // namespace tavrix::mac_helper
