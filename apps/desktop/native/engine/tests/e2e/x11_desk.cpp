/*
 * Plays the part of a desk user on an X display, with windows whose pictures keep changing and
 * one-shot actions on a window given by its id. NoteWindow and BusyPicture each open a connection,
 * map a window and then hand both to a thread; from there on that thread alone talks to the
 * server, until the destructor has joined it. What NoteWindow's thread records passes to the
 * caller under a mutex. The free functions open and close a connection within the call, so they
 * share no Display with those threads. A bad window id shows up in Xlib's error handler, not in
 * their return values.
 */
#include "x11_desk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace engine::e2e {

namespace {

// map_window(): a plain window of the screen's, mapped on top, with the events asked for.
Window map_window(Display* d, int x, int y, unsigned w, unsigned h, unsigned long background, long events) {
  const int screen = DefaultScreen(d);
  const Window window = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, w, h, 0, BlackPixel(d, screen), background);
  if (events != 0) XSelectInput(d, window, events);
  XMapRaised(d, window);
  // Waits until the server has handled the mapping; XSetInputFocus, which open() calls next, is an
  // error on a window that is not viewable.
  XSync(d, False);
  return window;
}

}  // namespace

std::unique_ptr<NoteWindow> NoteWindow::open(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return nullptr;
  auto note = std::unique_ptr<NoteWindow>(new NoteWindow());
  note->display_ = d;
  const int screen = DefaultScreen(d);
  const auto w = static_cast<unsigned>(DisplayWidth(d, screen));
  const auto h = static_cast<unsigned>(DisplayHeight(d, screen) / 2);
  note->window_ = map_window(d, 0, 0, w, h, 0x3366CC, KeyPressMask | ButtonPressMask | ExposureMask);
  XSetInputFocus(d, note->window_, RevertToParent, CurrentTime);
  XSync(d, False);
  // Started last, because run() reads display_ and window_ without a lock. The raw pointer stays
  // valid when the unique_ptr is moved, and the destructor joins the thread before the object
  // goes.
  note->reader_ = std::thread([n = note.get()] { n->run(); });
  return note;
}

NoteWindow::~NoteWindow() {
  stop_ = true;
  // The join must come before XCloseDisplay, as run() uses the connection up to its last line.
  if (reader_.joinable()) reader_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void NoteWindow::run() {
  auto* d = static_cast<Display*>(display_);
  GC gc = XCreateGC(d, window_, 0, nullptr);
  int frame = 0;
  auto next_paint = std::chrono::steady_clock::now();
  while (!stop_) {
    if (std::chrono::steady_clock::now() >= next_paint) {
      // Counts from the time the paint was due, not from now, so after a delay the loop catches up
      // with a paint on each pass.
      next_paint += std::chrono::milliseconds(16);
      XWindowAttributes a;
      // Asked again for each paint, so the bars follow a window that has been resized.
      XGetWindowAttributes(d, window_, &a);
      // One bar in each half of the window, so that a monitor showing either half sees changes.
      const int half = std::max(a.width / 2, 1);
      // At a width of 1920, half is 960 and the bar starts over after 120 frames (120 * 8 = 960).
      const int x = (frame * 8) % half;
      XSetForeground(d, gc, 0x3366CC);
      XFillRectangle(d, window_, gc, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height));
      // The unsigned factor makes the product wrap instead of overflowing; frame 1 gives 0x010305,
      // frame 2 gives 0x02060A.
      XSetForeground(d, gc, (frame * 0x10305u) & 0xFFFFFF);
      XFillRectangle(d, window_, gc, x, 0, 48, static_cast<unsigned>(a.height));
      XFillRectangle(d, window_, gc, half + x, 0, 48, static_cast<unsigned>(a.height));
      XFlush(d);
      ++frame;
    }
    // XPending does not block, so an idle window still gets painted and stop_ is still seen.
    // Expose events are only drained here, since the next paint covers them.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress) {
        char buf[16];
        KeySym sym;
        // The text is not null-terminated, so the count n decides what is appended; a key without
        // text, such as Shift, gives 0.
        const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        std::lock_guard lock(mutex_);
        typed_.append(buf, static_cast<std::size_t>(n));
      } else if (e.type == ButtonPress) {
        std::lock_guard lock(mutex_);
        if (e.xbutton.button == Button4) {
          ++wheel_;
        } else if (e.xbutton.button == Button5) {
          // Wheel notches arrive as button presses, hence the split by number; buttons above 5
          // count as nothing.
          --wheel_;
        } else if (e.xbutton.button <= Button3) {
          ++clicks_;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XFreeGC(d, gc);
}

std::string NoteWindow::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

int NoteWindow::clicks() const {
  std::lock_guard lock(mutex_);
  return clicks_;
}

int NoteWindow::wheel() const {
  std::lock_guard lock(mutex_);
  return wheel_;
}

namespace {
constexpr unsigned kBusyWidth = 320;
constexpr unsigned kBusyHeight = 240;
}  // namespace

std::unique_ptr<BusyPicture> BusyPicture::open(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return nullptr;
  auto busy = std::unique_ptr<BusyPicture>(new BusyPicture());
  busy->display_ = d;
  // On a 1080-pixel-high screen the window starts at 540 + 40 = 580, clear of a NoteWindow in the
  // top half.
  busy->window_ = map_window(d, 0, DisplayHeight(d, DefaultScreen(d)) / 2 + 40, kBusyWidth, kBusyHeight, 0, 0);
  busy->painter_ = std::thread([b = busy.get()] { b->run(); });
  return busy;
}

BusyPicture::~BusyPicture() {
  stop_ = true;
  if (painter_.joinable()) painter_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void BusyPicture::run() {
  auto* d = static_cast<Display*>(display_);
  const int screen = DefaultScreen(d);
  GC gc = XCreateGC(d, window_, 0, nullptr);
  std::vector<std::uint32_t> pixels(std::size_t{kBusyWidth} * kBusyHeight);
  // The image borrows the vector's memory. The sizes agree when the server keeps a pixel of the
  // default depth in 32 bits: 320 * 4 = 1280 bytes a row.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), kBusyWidth, kBusyHeight, 32, 0);
  // Must not be zero: the shifts and xors below turn zero into zero, and every pixel would stay
  // black. The value carries over from frame to frame, so the noise does not repeat with each
  // picture.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next_paint = std::chrono::steady_clock::now();
  while (!stop_) {
    for (auto& p : pixels) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      p = static_cast<std::uint32_t>(x) & 0xFFFFFF;
    }
    XPutImage(d, window_, gc, image, 0, 0, 0, 0, kBusyWidth, kBusyHeight);
    XFlush(d);
    next_paint += std::chrono::milliseconds(16);
    // Returns at once when painting has fallen behind. stop_ is checked once a frame, so the
    // destructor may wait that long.
    std::this_thread::sleep_until(next_paint);
  }
  // XDestroyImage would otherwise free this memory, which the vector releases itself.
  image->data = nullptr;  // the pixels are the vector's
  XDestroyImage(image);
  XFreeGC(d, gc);
}

bool type_into(const std::string& name, unsigned long window, const std::string& text) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  for (const char c : text) {
    const char s[2] = {c, 0};
    // A letter is its own keysym name, "a" for 'a'; a space is not, its name being "space". Shift
    // is never pressed, so 'A' would type as 'a'.
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(s));
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the key goes out at once.
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace engine::e2e

namespace engine::e2e {

bool send_focus_out(const std::string& name, unsigned long window) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XEvent e{};
  e.xfocus.type = FocusOut;
  e.xfocus.window = window;
  e.xfocus.mode = NotifyNormal;
  e.xfocus.detail = NotifyNonlinear;
  // Only delivers the event to clients that selected focus changes on the window; the real input
  // focus stays where it is.
  XSendEvent(d, window, False, FocusChangeMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool ask_to_close(const std::string& name, unsigned long window) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty mask the event goes to the client that created the window, which decides itself
  // whether to close.
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool resize(const std::string& name, unsigned long window, unsigned width, unsigned height) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XResizeWindow(d, window, width, height);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace engine::e2e

namespace engine::e2e {

bool split_screen(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  for (const auto& [label, x] : {std::pair{"LEFT", 0}, std::pair{"RIGHT", w / 2}}) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);  // no outputs: a monitor of its own
    m->name = XInternAtom(d, label, False);
    m->x = x;
    m->y = 0;
    // Integer halves: 1920 gives 0 to 959 and 960 to 1919, while an odd width leaves its last
    // column in neither monitor.
    m->width = w / 2;
    m->height = h;
    m->mwidth = 254;
    m->mheight = 286;
    XRRSetMonitor(d, RootWindow(d, screen), m);
    XRRFreeMonitors(m);
  }
  XSync(d, False);
  XCloseDisplay(d);  // the monitors stay with the server
  return true;
}

std::optional<std::pair<int, int>> pointer_at(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False when the pointer is on another screen of the display; x and y are relative to the root
  // window.
  const bool read = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  if (!read) return std::nullopt;
  return std::pair{x, y};
}

}  // namespace engine::e2e
