// Reads a rectangle of the X screen (what is on it, every window and pop-up included) and writes
// it to standard output as a binary PPM image:
//   tavrix_window_capture X Y WIDTH HEIGHT
// The window tests look at what the toolkit itself draws outside the page (a selector's open
// list), which the web view's own screenshots do not hold.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "tavrix_window_capture: %s\n", text.c_str());
  return 1;
}

bool read_int(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// The 8-bit value of the channel that `mask` selects in `pixel`.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255UL / top);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  if (args.size() != 4 || !read_int(args[0], x) || !read_int(args[1], y) ||
      !read_int(args[2], width) || !read_int(args[3], height) || width <= 0 || height <= 0 ||
      width > 8192 || height > 8192)
    return fail("usage: X Y WIDTH HEIGHT (a rectangle of at most 8192 x 8192 pixels)");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open the display");
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return fail("the rectangle is not on the screen");
  }
  std::vector<unsigned char> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      pixels.push_back(channel(pixel, image->red_mask));
      pixels.push_back(channel(pixel, image->green_mask));
      pixels.push_back(channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  std::printf("P6\n%d %d\n255\n", width, height);
  const bool written = std::fwrite(pixels.data(), 1, pixels.size(), stdout) == pixels.size();
  return std::fflush(stdout) == 0 && written ? 0 : fail("cannot write the image");
}
