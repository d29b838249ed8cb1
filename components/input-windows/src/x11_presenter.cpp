// X11 adapter of the presenter window, its renderer and its input handler. All Xlib use of the
// presenter lives in this file.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "frame_compose.hpp"
#include "frame_surface/surface_error.hpp"
#include "input/input_subclass.hpp"
#include "input/presenter.hpp"

// Xlib last: its macros (FocusIn, KeyPress, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "x11_connection.hpp"

namespace media {

namespace presenter_internal {

// Shared by the window and its InputSubclass so that either can go first: the subclass empties the
// slot through its own pointer even when the window no longer exists.
struct InputSlot {
  std::shared_ptr<ViewerInput> input;  // the installed handler's queue, or nothing
};

// State of one window, shared between PresenterWindow and the renderer. The display is closed when
// the last of them lets go, which can be well after the window itself was destroyed.
struct WindowState {
  std::unique_ptr<x11::Connection> conn;
  Window window = 0;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_state = 0, net_wm_fullscreen = 0, net_wm_check = 0;
  XIM xim = nullptr;
  XIC xic = nullptr;
  // Event number of ShmCompletion, known only at run time. It stays -1 when the server lacks the
  // extension, and presenter_create_swap_chain then refuses to make a renderer.
  int shm_completion = -1;
  std::uint32_t client_width = 0, client_height = 0;
  std::uint32_t seen_width = 0, seen_height = 0;  // from the latest ConfigureNotify
  bool resized = false;
  bool destroyed = false;
  // Back buffers the X server may still be reading (set by the renderer, cleared on ShmCompletion).
  std::array<ShmSeg, 2> segments{};
  // Index i here, in segments and in RendererState::images means the same back buffer.
  std::array<bool, 2> busy{};
  // The back buffer shown last, put again when the server reports the window exposed (the window has
  // no background of its own). Set by the renderer, cleared when it releases its buffers.
  XImage* shown = nullptr;
  GC shown_gc = nullptr;
  std::size_t shown_slot = 0;
  std::shared_ptr<InputSlot> input_slot = std::make_shared<InputSlot>();
  std::string text_utf8;     // key lookup buffers, kept to avoid allocating per key
  std::u16string text_utf16;

  Display* d() const { return conn->display; }
  // The body runs before the members are destroyed, so the input context and then its input method
  // are closed while the display is still open.
  ~WindowState() {
    if (xic != nullptr && !conn->broken) XDestroyIC(xic);
    if (xim != nullptr && !conn->broken) XCloseIM(xim);
  }
};

// Holds the window state by shared_ptr, so the display stays open until the images and the GC are
// released, even when the PresenterWindow goes first.
struct RendererState {
  std::shared_ptr<WindowState> window;
  GC gc = nullptr;
  struct Image {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
  };
  std::array<Image, 2> images;
  // False from release_images until create_images has built both images; presenter_present draws
  // nothing meanwhile.
  bool has_buffers = false;
  std::uint32_t buffer_width = 0, buffer_height = 0;
  PresenterScale scale = PresenterScale::Fit;
  std::vector<std::uint8_t> scratch;

  Display* d() const { return window->d(); }
  void release_images();
  ~RendererState() {
    // Comes before the GC is freed because it also clears the window's shown image, after which an
    // Expose no longer uses this GC.
    release_images();
    if (gc != nullptr) XFreeGC(d(), gc);  // on a lost connection this only frees the client's copy
  }
};

}  // namespace presenter_internal

using presenter_internal::InputSlot;
using presenter_internal::RendererState;
using presenter_internal::WindowState;

namespace {

constexpr std::int32_t kErrorClassAlreadyExists = 1410;
// Claimed by presenter_create; given back by destroy_window or by a creation that fails.
std::atomic<bool> g_presenter_exists{false};  // one viewer window at a time, as the engine expects

// Takes effect once per window. Without the early return, the destructor that follows a
// presenter_destroy would give back the claim of a window created in between. The connection stays
// open, since a renderer may still hold the state.
void destroy_window(WindowState& s) {
  if (s.destroyed) return;
  s.destroyed = true;
  if (!s.conn->broken) {
    XDestroyWindow(s.d(), s.window);
    XFlush(s.d());
  }
  g_presenter_exists = false;
}

// Buffers are matched by segment id. release_images sets the ids to 0, so a late completion for a
// released buffer finds no entry.
void mark_completed(WindowState& s, ShmSeg seg) {
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    if (s.segments[i] == seg) s.busy[i] = false;
  }
}

// UTF-8 to UTF-16 for key lookups; the lookup gives valid UTF-8.
void utf8_to_utf16(const char* s, int len, std::u16string& out) {
  out.clear();
  for (int i = 0; i < len;) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is dropped.
    if (i + n > len) break;
    // The mask keeps the value bits of the first byte. For E2 82 AC, n is 3 and the mask 0x0F,
    // which leaves 2; the loop adds six bits per byte and gives 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Values above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
      // 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

// Leaves the key's text in text_utf16, empty when the key gives none. An input context supplies
// composed text as UTF-8; without one XLookupString supplies plain characters.
void lookup_text(WindowState& s, XKeyEvent& key) {
  KeySym keysym = 0;
  if (s.xic != nullptr) {
    Status status = 0;
    s.text_utf8.resize(64);
    int len = Xutf8LookupString(s.xic, &key, s.text_utf8.data(), static_cast<int>(s.text_utf8.size()), &keysym, &status);
    if (status == XBufferOverflow) {
      // On overflow nothing was stored and len is the size needed, so the same event is looked up
      // again in a buffer that fits.
      s.text_utf8.resize(static_cast<std::size_t>(len) + 1);
      len = Xutf8LookupString(s.xic, &key, s.text_utf8.data(), static_cast<int>(s.text_utf8.size()), &keysym, &status);
    }
    // Only these two statuses say that the buffer holds text; with the others its contents must
    // not be read.
    if (status == XLookupChars || status == XLookupBoth) {
      utf8_to_utf16(s.text_utf8.data(), len, s.text_utf16);
    } else {
      s.text_utf16.clear();
    }
    return;
  }
  char buf[32];
  const int len = XLookupString(&key, buf, sizeof buf, &keysym, nullptr);  // Latin-1
  s.text_utf16.clear();
  // Latin-1 codes equal the first 256 UTF-16 units, so each byte is just widened. The cast matters
  // where char is signed: 0xE9 would otherwise become 0xFFE9.
  for (int i = 0; i < len; ++i) s.text_utf16.push_back(static_cast<unsigned char>(buf[i]));
}

// Translates an X event into a WindowEvent and passes it to the installed handler. Without a
// handler, and for event types not listed, the event is dropped.
void forward_input(WindowState& s, XEvent& ev) {
  // A reference of its own keeps the queue alive through the call even if the slot is emptied
  // meanwhile.
  const auto input = s.input_slot->input;
  if (!input) return;
  WindowEvent w;
  switch (ev.type) {
    case FocusIn:
    case FocusOut:
      // Focus moved between this window and a child of it, so for the viewer nothing changed.
      if (ev.xfocus.detail == NotifyInferior) return;
      w.kind = ev.type == FocusIn ? WindowEvent::Kind::GotFocus : WindowEvent::Kind::LostFocus;
      if (s.xic != nullptr) (ev.type == FocusIn ? XSetICFocus : XUnsetICFocus)(s.xic);
      break;
    case KeyPress:
      w.kind = WindowEvent::Kind::KeyDown;
      w.keycode = ev.xkey.keycode;
      // Text is looked up for presses only; Xutf8LookupString is not defined for key releases.
      lookup_text(s, ev.xkey);
      w.text = s.text_utf16;
      break;
    case KeyRelease:
      w.kind = WindowEvent::Kind::KeyUp;
      w.keycode = ev.xkey.keycode;
      break;
    case ButtonPress:
    case ButtonRelease:
      w.kind = ev.type == ButtonPress ? WindowEvent::Kind::ButtonDown : WindowEvent::Kind::ButtonUp;
      w.button = ev.xbutton.button;
      w.x = ev.xbutton.x;
      w.y = ev.xbutton.y;
      break;
    case MotionNotify:
      w.kind = WindowEvent::Kind::PointerMotion;
      w.x = ev.xmotion.x;
      w.y = ev.xmotion.y;
      break;
    default: return;
  }
  viewer_handle_event(*input, w);
}

// Asked anew at each fullscreen change, because a window manager can start or end while the window
// is open.
bool has_window_manager(WindowState& s) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(s.d(), DefaultRootWindow(s.d()), s.net_wm_check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &count, &after, &data);
  // XGetWindowProperty also returns Success for a property that does not exist, so the type and
  // the count decide.
  const bool found = rc == Success && type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// The rectangle of the monitor that holds the window's centre (the first monitor, else the screen).
WindowPlacement nearest_monitor(WindowState& s, const WindowPlacement& at) {
  Display* d = s.d();
  WindowPlacement screen{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                         static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (monitors == nullptr) return screen;
  // Widened to 64 bits so that a large position plus half the size cannot overflow.
  const std::int64_t cx = at.x + static_cast<std::int64_t>(at.width) / 2;
  const std::int64_t cy = at.y + static_cast<std::int64_t>(at.height) / 2;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    // The first monitor is the default until another holds the centre. Right and bottom edges are
    // exclusive: with monitors at 0 to 1919 and 1920 to 3839, a window at x 1800 that is 400 wide
    // has its centre at 2000 and gets the second.
    if (i == 0 || (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height)) {
      screen = {m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
    }
  }
  XRRFreeMonitors(monitors);
  return screen;
}

std::optional<WindowPlacement> read_placement(WindowState& s) {
  Window root = 0, child = 0;
  int x = 0, y = 0, rx = 0, ry = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(s.d(), s.window, &root, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
  // XGetGeometry gives a position relative to the parent, which is often a window manager's frame,
  // so the window's own corner is translated to root coordinates instead.
  if (!XTranslateCoordinates(s.d(), s.window, root, 0, 0, &rx, &ry, &child)) return std::nullopt;
  return WindowPlacement{rx, ry, w, h};
}

// This is only a request: the window manager applies it later, and a new size then arrives as
// ConfigureNotify.
void send_wm_state(WindowState& s, bool add) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = s.window;
  ev.xclient.message_type = s.net_wm_state;
  ev.xclient.format = 32;
  // The action of the request: 1 adds the state named in the next field, 0 removes it.
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(s.net_wm_fullscreen);
  ev.xclient.data.l[3] = 1;  // a normal application
  // A window manager selects these masks on the root window, which is how the message reaches it.
  XSendEvent(s.d(), DefaultRootWindow(s.d()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

RenderError lost() { return RenderError::device_lost("the X server connection was lost"); }

}  // namespace

PresenterWindow::PresenterWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
PresenterWindow::PresenterWindow(PresenterWindow&&) noexcept = default;
PresenterWindow& PresenterWindow::operator=(PresenterWindow&& other) noexcept {
  if (this != &other) {
    // The window being replaced must be destroyed here, because dropping the state alone neither
    // removes it from the screen nor gives back the single-window claim.
    if (state_) destroy_window(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
PresenterWindow::~PresenterWindow() {
  // A moved-from object has no state and must not destroy the window that now belongs to another.
  if (state_) destroy_window(*state_);
}
std::uint32_t PresenterWindow::client_width() const { return state_->client_width; }
std::uint32_t PresenterWindow::client_height() const { return state_->client_height; }
bool PresenterWindow::resized() const { return state_->resized; }
void PresenterWindow::clear_resized() { state_->resized = false; }
unsigned long PresenterWindow::x_window() const { return state_->window; }

// Claims the single-window flag, opens a connection, then creates and maps the window. Each
// failure after the claim has to reset the flag itself, because the destructor of WindowState does
// not; a missed reset would refuse every later window.
RenderResult<PresenterWindow> presenter_create(const std::string& title, std::uint32_t width, std::uint32_t height,
                                               const std::string& display_name) {
  bool expected = false;
  // Test and claim are one atomic step, so of two threads creating a window at once only one goes
  // on.
  if (!g_presenter_exists.compare_exchange_strong(expected, true)) {
    return RenderError::call_failed("window class", "RegisterClassW", kErrorClassAlreadyExists);
  }
  auto conn = x11::open(display_name);
  if (!conn) {
    g_presenter_exists = false;
    return RenderError::call_failed("window", "XOpenDisplay", kEFail);
  }
  auto s = std::make_shared<WindowState>();
  s->conn = std::move(conn);
  Display* d = s->d();
  // X refuses a window with a side of 0.
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = 0;  // never cleared by the server: the renderer paints every pixel
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     FocusChangeMask | StructureNotifyMask | ExposureMask;
  s->window = XCreateWindow(d, DefaultRootWindow(d), 64, 64, width, height, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
  if (s->window == 0 || s->conn->broken) {
    g_presenter_exists = false;
    return RenderError::call_failed("window", "XCreateWindow", kEFail);
  }
  s->wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  s->wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  s->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  s->net_wm_fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  s->net_wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // Without this registration a window manager would not send the close message that
  // presenter_pump looks for.
  XSetWMProtocols(d, s->window, &s->wm_delete, 1);
  XStoreName(d, s->window, title.c_str());
  XChangeProperty(d, s->window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XkbSetDetectableAutoRepeat(d, True, nullptr);  // held keys repeat as presses without releases
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(d, &major, &minor, &pixmaps)) s->shm_completion = XShmGetEventBase(d) + ShmCompletion;
  s->xim = XOpenIM(d, nullptr, nullptr, nullptr);
  // A missing input method is no failure: xic stays null and lookup_text falls back to
  // XLookupString.
  if (s->xim != nullptr) {
    s->xic = XCreateIC(s->xim, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, s->window,
                       XNFocusWindow, s->window, nullptr);
  }
  XMapWindow(d, s->window);
  // The requests above are only queued; this round trip makes the server handle them, so a lost
  // connection is noticed by the check below.
  XSync(d, False);
  if (s->conn->broken) {
    g_presenter_exists = false;
    return RenderError::call_failed("window", "XMapWindow", kEFail);
  }
  // Both pairs start equal, so the first pump reports a resize only when the window got another
  // size than requested.
  s->client_width = s->seen_width = width;
  s->client_height = s->seen_height = height;
  return PresenterWindow(std::move(s));
}

// Handles the events that are waiting, without blocking for more. False tells the caller to stop:
// the user asked to close, the window is gone or the connection is lost. Nothing is destroyed
// here, and a close request leaves the later events unread.
bool presenter_pump(PresenterWindow& window) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return false;
  Display* d = s.d();
  while (!s.conn->broken && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (XFilterEvent(&ev, 0)) continue;  // taken by the input method (a compose sequence in progress)
    switch (ev.type) {
      case ClientMessage:
        if (ev.xclient.message_type == s.wm_protocols && static_cast<Atom>(ev.xclient.data.l[0]) == s.wm_delete) {
          return false;
        }
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == s.window) return false;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);  // keys typed through rebound keycodes read the new symbols
        break;
      case Expose:
        // count is the number of Expose events still to come, so a run of them causes one redraw
        // of the whole picture.
        if (ev.xexpose.count == 0 && s.shown != nullptr) {
          XShmPutImage(d, s.window, s.shown_gc, s.shown, 0, 0, 0, 0, static_cast<unsigned>(s.shown->width),
                       static_cast<unsigned>(s.shown->height), True);
          // The server now reads this buffer again, so it counts as in use once more.
          s.busy[s.shown_slot] = true;
        }
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window == s.window) {
          s.seen_width = static_cast<std::uint32_t>(ev.xconfigure.width);
          s.seen_height = static_cast<std::uint32_t>(ev.xconfigure.height);
        }
        break;
      default:
        // This cannot be a case label, because the event number is known only at run time.
        if (ev.type == s.shm_completion) {
          mark_completed(s, reinterpret_cast<XShmCompletionEvent&>(ev).shmseg);
        } else {
          forward_input(s, ev);
        }
    }
  }
  if (s.conn->broken) return false;
  // Compared after the queue is drained, so a drag that sent many sizes counts as one resize to
  // the last of them. The flag stays set until clear_resized.
  if (s.seen_width != s.client_width || s.seen_height != s.client_height) {
    s.client_width = s.seen_width;
    s.client_height = s.seen_height;
    s.resized = true;
  }
  return true;
}

// Toggles the state. A window manager is asked to do it; without one the window is moved and sized
// directly. is_fullscreen records what was requested, not what the window manager made of it.
void presenter_set_fullscreen(PresenterWindow& window, bool& is_fullscreen,
                              std::optional<WindowPlacement>& saved_placement) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return;
  const bool wm = has_window_manager(s);
  if (!is_fullscreen) {
    const auto placement = read_placement(s);
    // When the read fails, a placement saved earlier is kept.
    if (placement) saved_placement = placement;
    if (wm) {
      send_wm_state(s, true);
    } else {
      const WindowPlacement m = nearest_monitor(s, placement.value_or(WindowPlacement{}));
      XMoveResizeWindow(s.d(), s.window, m.x, m.y, m.width, m.height);
      XRaiseWindow(s.d(), s.window);
    }
    is_fullscreen = true;
  } else {
    if (wm) send_wm_state(s, false);
    if (saved_placement) {
      const WindowPlacement p = *saved_placement;
      saved_placement.reset();
      // A window manager restores the old place by itself, so the saved one is only dropped then.
      if (!wm) XMoveResizeWindow(s.d(), s.window, p.x, p.y, std::max(p.width, 1u), std::max(p.height, 1u));
    }
    is_fullscreen = false;
  }
  // No reply is awaited, so without the flush the requests could sit in Xlib's buffer.
  XFlush(s.d());
}

void presenter_destroy(PresenterWindow& window) { destroy_window(window.state()); }

base::Result<InputSubclass> install_input_subclass(PresenterWindow& window) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return base::state_error("presenter input subclass failed");
  auto input = std::make_shared<ViewerInput>();
  // Replaces a handler installed earlier, whose queue then gets no further events from this
  // window.
  s.input_slot->input = input;
  return InputSubclass(s.input_slot, std::move(input));
}

InputSubclass::InputSubclass(std::shared_ptr<InputSlot> slot, std::shared_ptr<ViewerInput> input)
    : slot_(std::move(slot)), input_(std::move(input)) {}

InputSubclass::~InputSubclass() {
  // The slot is emptied only while it still holds this handler's queue, so one installed later
  // keeps working.
  if (slot_ && slot_->input == input_) slot_->input.reset();
}

InputSubclass& InputSubclass::operator=(InputSubclass&& other) noexcept {
  if (this != &other) {
    if (slot_ && slot_->input == input_) slot_->input.reset();
    slot_ = std::move(other.slot_);
    input_ = std::move(other.input_);
  }
  return *this;
}

// ---- renderer ----

void RendererState::release_images() {
  // On a lost connection only the local side is released: requests to the server are skipped,
  // while the memory is still detached and the images freed.
  const bool usable = !window->conn->broken;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Image& img = images[i];
    if (img.attached && usable) XShmDetach(d(), &img.shm);
    img.attached = false;
    if (img.shm.shmaddr != nullptr) shmdt(img.shm.shmaddr);
    img.shm.shmaddr = nullptr;
    if (img.image != nullptr) {
      // The memory was detached above, so the pointer is cleared before the image is destroyed.
      img.image->data = nullptr;
      XDestroyImage(img.image);
      img.image = nullptr;
    }
    window->segments[i] = 0;
    window->busy[i] = false;
  }
  // Otherwise the next Expose would put an image that no longer exists.
  window->shown = nullptr;
  if (usable) XSync(d(), False);
  has_buffers = false;
}

namespace {

// Stops at the first failure and leaves what was built so far; presenter_resize_buffers then calls
// release_images, which copes with half-built images.
RenderResult<void> create_images(RendererState& r, std::uint32_t width, std::uint32_t height) {
  Display* d = r.d();
  const int screen = DefaultScreen(d);
  for (std::size_t i = 0; i < r.images.size(); ++i) {
    auto& img = r.images[i];
    img.image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &img.shm, width, height);
    // compose_frame writes 4 bytes per pixel, so a display with another layout is refused.
    if (img.image == nullptr || img.image->bits_per_pixel != 32) {
      return RenderError::call_failed("backbuffer", "XShmCreateImage", kUnsupported);
    }
    img.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img.image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (img.shm.shmid < 0) return RenderError::call_failed(std::strerror(errno), "shmget", kEOutOfMemory);
    void* addr = shmat(img.shm.shmid, nullptr, 0);
    shmctl(img.shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach, even after a crash
    if (addr == reinterpret_cast<void*>(-1)) return RenderError::call_failed(std::strerror(errno), "shmat", kEOutOfMemory);
    img.shm.shmaddr = img.image->data = static_cast<char*>(addr);
    img.shm.readOnly = True;
    // Forgets an older error, which would otherwise be taken for a refused attach.
    x11::take_error(d);
    if (!XShmAttach(d, &img.shm)) return RenderError::call_failed("backbuffer", "XShmAttach", kEFail);
    // XShmAttach only queues the request. A refusal, for example from a server on another machine,
    // comes back as a protocol error during this round trip.
    XSync(d, False);
    if (r.window->conn->broken) return lost();
    if (const int code = x11::take_error(d); code != 0) {
      return RenderError::call_failed("backbuffer", "XShmAttach", code);
    }
    // Set only after the server accepted, so release_images never detaches a segment that was not
    // attached.
    img.attached = true;
    r.window->segments[i] = img.shm.shmseg;
    r.window->busy[i] = false;
  }
  r.has_buffers = true;
  return {};
}

}  // namespace

PresenterRenderer::PresenterRenderer(std::unique_ptr<RendererState> state) : state_(std::move(state)) {}
PresenterRenderer::PresenterRenderer(PresenterRenderer&&) noexcept = default;
PresenterRenderer& PresenterRenderer::operator=(PresenterRenderer&&) noexcept = default;
PresenterRenderer::~PresenterRenderer() = default;
std::uint32_t PresenterRenderer::buffer_width() const { return state_->buffer_width; }
std::uint32_t PresenterRenderer::buffer_height() const { return state_->buffer_height; }
PresenterScale PresenterRenderer::scale() const { return state_->scale; }
void PresenterRenderer::set_scale(PresenterScale scale) { state_->scale = scale; }

RenderResult<PresenterRenderer> presenter_create_swap_chain(const GpuDevice&, PresenterWindow& window,
                                                            std::uint32_t width, std::uint32_t height) {
  WindowState& s = window.state();
  if (s.conn->broken) return lost();
  if (s.destroyed) return RenderError::call_failed("window", "XCreateGC", kEInvalidArg);
  if (s.shm_completion < 0) return RenderError::call_failed("MIT-SHM unavailable", "XShmQueryExtension", kUnsupported);
  auto r = std::make_unique<RendererState>();
  r->window = window.shared_state();
  r->gc = XCreateGC(s.d(), s.window, 0, nullptr);
  // Wrapped before the buffers are made, so that a failed resize frees the GC and the window
  // reference on return.
  PresenterRenderer renderer(std::move(r));
  ORV_TRY(presenter_resize_buffers(renderer, width, height));
  return renderer;
}

RenderResult<void> presenter_resize_buffers(PresenterRenderer& renderer, std::uint32_t width, std::uint32_t height) {
  RendererState& r = *renderer.state_;
  // The old buffers go first. If the new ones then fail, the renderer has none and
  // presenter_present reports a missing surface until a later resize succeeds.
  r.release_images();
  if (r.window->conn->broken) return lost();
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  auto created = create_images(r, width, height);
  if (!created.ok()) {
    r.release_images();
    return created;
  }
  // Set on success only; after a failure they still give the former size although no buffers
  // exist.
  r.buffer_width = width;
  r.buffer_height = height;
  return {};
}

DestRect presenter_dest_rect(const PresenterRenderer& renderer, std::uint32_t frame_width, std::uint32_t frame_height) {
  return compute_dest_rect(renderer.scale(), renderer.buffer_width(), renderer.buffer_height(), frame_width,
                           frame_height);
}

// Draws the frame into a back buffer the server is not reading and queues it for display, without
// waiting until it is shown. The buffer keeps its size here; following a window resize is left to
// presenter_resize_buffers.
RenderResult<void> presenter_present(PresenterRenderer& renderer, const DecodedFrame& frame) {
  RendererState& r = *renderer.state_;
  WindowState& s = *r.window;
  if (s.conn->broken) return lost();
  if (!r.has_buffers) return RenderError::surface_missing("no output view");
  Display* d = r.d();
  // Reclaim the buffers the server has finished reading; wait for it only when both are still busy.
  auto reclaim = [&] {
    // Only completion events are taken out; input and resize events stay queued for
    // presenter_pump.
    XEvent ev;
    while (XCheckTypedEvent(d, s.shm_completion, &ev)) mark_completed(s, reinterpret_cast<XShmCompletionEvent&>(ev).shmseg);
  };
  reclaim();
  if (s.busy[0] && s.busy[1]) {
    // The server works through requests in order, so after this round trip the earlier puts are
    // done and their completion events have arrived.
    XSync(d, False);
    reclaim();
    if (s.conn->broken) return lost();
  }
  const std::size_t i = !s.busy[0] ? 0 : 1;
  XImage* img = r.images[i].image;
  // bytes_per_line is passed as the pitch because the server may pad rows beyond width times 4.
  const BgraTarget target{reinterpret_cast<std::uint8_t*>(img->data), static_cast<std::uint32_t>(img->bytes_per_line),
                          r.buffer_width, r.buffer_height};
  if (!compose_frame(frame.surface, frame.visible_width, frame.visible_height, presenter_dest_rect(renderer, frame.visible_width, frame.visible_height),
                     target, r.scratch)) {
    // Nothing was put, so this buffer stays free and the last picture stays on screen.
    return RenderError::surface_missing("no input view");
  }
  // The renderer can outlive the window, and a put to a destroyed window would be a protocol
  // error.
  if (s.destroyed) return RenderError::call_failed("present", "XShmPutImage", kEInvalidArg);
  // The final True asks for a ShmCompletion event, without which the busy mark set below would not
  // be cleared.
  XShmPutImage(d, s.window, r.gc, img, 0, 0, 0, 0, r.buffer_width, r.buffer_height, True);
  s.busy[i] = true;
  // Remembered so that presenter_pump can put the same picture again on Expose without a new
  // frame.
  s.shown = img;
  s.shown_gc = r.gc;
  s.shown_slot = i;
  XFlush(d);
  if (s.conn->broken) return lost();
  return {};
}

}  // namespace media
