// A stand-in for the WhatsApp window (or a decoy beside it): an X client whose window has the
// class "WhatsApp" (or CLASS, with the instance name INSTANCE) and records the keys pressed in it.
// Usage: key_window RECORD_FILE [CLASS [INSTANCE]]. It appends "ready WINDOW_ID" once the window
// is mapped, then one line per key press (the key's name, e.g. "Return"), and runs until it is
// killed or its display goes away.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void record(int fd, std::string line) {
  line.push_back('\n');
  // One write per line, appended: a reader never sees half a line.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("key_window: write");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fputs("usage: key_window RECORD_FILE [CLASS [INSTANCE]]\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("key_window: open");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("key_window: cannot open the display\n", stderr);
    return 1;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
  std::string window_class = argc > 2 ? argv[2] : "WhatsApp";
  std::string instance = argc > 3 ? argv[3] : "whatsapp";
  XClassHint hint{instance.data(), window_class.data()};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, window_class.c_str());
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      record(fd, "ready " + std::to_string(window));
    } else if (event.type == KeyPress) {
      const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
      record(fd, name != nullptr ? name : "?");
    }
  }
}
