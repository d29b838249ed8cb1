// drovik-test-picture: covers the screen of $DISPLAY with a picture that keeps moving (sliding
// stripes and a bouncing square, about 30 times a second), so that a host has something to stream.
// Stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <ctime>

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>

namespace {

constexpr unsigned long kStripeColors[] = {0x1f4e79, 0x2e75b6, 0x9dc3e6, 0xf4b183, 0xc55a11, 0x548235};

void draw(Display* d, Window w, GC gc, int width, int height, int frame) {
  const int stripe = 120;
  const int shift = (frame * 6) % (stripe * 6);
  for (int x = -stripe * 6; x < width + stripe; x += stripe) {
    const int index = ((x + stripe * 6) / stripe) % 6;
    XSetForeground(d, gc, kStripeColors[index]);
    XFillRectangle(d, w, gc, x + shift, 0, static_cast<unsigned>(stripe), static_cast<unsigned>(height));
  }
  const int box = 160;
  const int span_x = width - box, span_y = height - box;
  int bx = (frame * 9) % (2 * span_x), by = (frame * 7) % (2 * span_y);
  if (bx > span_x) bx = 2 * span_x - bx;
  if (by > span_y) by = 2 * span_y - by;
  XSetForeground(d, gc, 0xffffff);
  XFillRectangle(d, w, gc, bx, by, box, box);
  XSetForeground(d, gc, 0x000000);
  char label[32];
  const int n = std::snprintf(label, sizeof label, "frame %d", frame);
  XDrawString(d, w, gc, bx + 20, by + box / 2, label, n);
  XFlush(d);
}

}  // namespace

int main() {
  // Only sigtimedwait below sees the stop signals; it also paces the frames.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "drovik-test-picture: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;  // no window manager frame: the picture is the whole screen
  attributes.background_pixel = BlackPixel(d, screen);
  const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  const timespec frame_time{0, 33'000'000};
  for (int frame = 0;; ++frame) {
    draw(d, w, gc, width, height, frame);
    if (sigtimedwait(&stop, nullptr, &frame_time) > 0) break;
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
