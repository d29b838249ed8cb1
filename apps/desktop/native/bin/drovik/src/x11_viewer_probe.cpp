// The viewer probe on X11, over a display connection of its own.
//
// Without a window manager (Xvfb) the outer rectangle is the client area. Under one, the frame's size
// comes from _NET_FRAME_EXTENTS, and a position given to XMoveResizeWindow places the frame's corner
// (north-west gravity), so the outer rectangle and the position mean the same as the window's own.
#include <string>

#include "viewer_probe.hpp"
#include "x11/connection.hpp"

// Xlib last: its macros clash with other headers' names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drovik {

namespace {

struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

class X11ViewerProbe final : public ViewerProbe {
 public:
  explicit X11ViewerProbe(std::string display) : display_name_(std::move(display)) {}

  bool post_focus_loss(std::uint64_t window) override {
    Display* d = display();
    if (d == nullptr) return false;
    XEvent e{};
    e.xfocus.type = FocusOut;
    e.xfocus.window = static_cast<Window>(window);
    e.xfocus.mode = NotifyNormal;
    e.xfocus.detail = NotifyNonlinear;
    const Status sent = XSendEvent(d, static_cast<Window>(window), False, FocusChangeMask, &e);
    return sent != 0 && synced(d);
  }

  bool post_close(std::uint64_t window) override {
    Display* d = display();
    if (d == nullptr) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(window);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &e);
    return sent != 0 && synced(d);
  }

  std::optional<WindowRect> window_rect(std::uint64_t window) override {
    Display* d = display();
    if (d == nullptr) return std::nullopt;
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(d, static_cast<Window>(window), &root, &x, &y, &width, &height, &border, &depth) == 0) {
      return std::nullopt;
    }
    int root_x = 0, root_y = 0;
    Window child = 0;
    if (XTranslateCoordinates(d, static_cast<Window>(window), root, 0, 0, &root_x, &root_y, &child) == 0) {
      return std::nullopt;
    }
    const FrameExtents f = extents(d, window);
    return WindowRect{static_cast<std::int32_t>(root_x - f.left), static_cast<std::int32_t>(root_y - f.top),
                      static_cast<std::int32_t>(root_x + static_cast<long>(width) + f.right),
                      static_cast<std::int32_t>(root_y + static_cast<long>(height) + f.bottom)};
  }

  std::optional<WindowRect> outer_rect_for_client(std::uint64_t window, WindowRect client) override {
    Display* d = display();
    if (d == nullptr) return std::nullopt;
    const FrameExtents f = extents(d, window);
    return WindowRect{static_cast<std::int32_t>(client.left - f.left), static_cast<std::int32_t>(client.top - f.top),
                      static_cast<std::int32_t>(client.right + f.right),
                      static_cast<std::int32_t>(client.bottom + f.bottom)};
  }

  bool set_window_pos(std::uint64_t window, std::int32_t left, std::int32_t top, std::int32_t width,
                      std::int32_t height) override {
    Display* d = display();
    if (d == nullptr) return false;
    const FrameExtents f = extents(d, window);
    const long client_w = width - f.left - f.right;
    const long client_h = height - f.top - f.bottom;
    if (client_w <= 0 || client_h <= 0) return false;
    XMoveResizeWindow(d, static_cast<Window>(window), left, top, static_cast<unsigned>(client_w),
                      static_cast<unsigned>(client_h));
    return synced(d);
  }

 private:
  // display() opens the connection on first use. The process's error routing records a failed
  // request (a window that has just gone away) instead of ending the process.
  Display* display() {
    if (!connection_ && !open_failed_) {
      auto opened = media::x11::open(display_name_);
      open_failed_ = !opened.ok();
      if (opened.ok()) connection_ = std::move(opened).value();
    }
    if (!connection_ || connection_->broken) return nullptr;
    media::x11::take_error(*connection_);  // forget what an earlier probe left
    return connection_->display;
  }

  // synced() waits until the server has handled every request; false when one of them failed.
  bool synced(Display* d) {
    XSync(d, False);
    return !connection_->broken && media::x11::take_error(*connection_) == 0;
  }

  static FrameExtents extents(Display* d, std::uint64_t window) {
    FrameExtents out;
    const Atom property = XInternAtom(d, "_NET_FRAME_EXTENTS", True);
    if (property == None) return out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, static_cast<Window>(window), property, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* v = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
        out = FrameExtents{v[0], v[1], v[2], v[3]};
      }
      XFree(data);
    }
    return out;
  }

  std::string display_name_;
  std::unique_ptr<media::x11::Connection> connection_;
  bool open_failed_ = false;
};

}  // namespace

std::unique_ptr<ViewerProbe> x11_viewer_probe(std::string display) {
  return std::make_unique<X11ViewerProbe>(std::move(display));
}

}  // namespace drovik
