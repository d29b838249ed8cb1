// X11 adapter of the presenter window and its input handler: creation, the event pump, full screen
// (through the window manager when one runs). The drawing side is in x11_renderer.cpp.
#include <atomic>

#include "base/utf16.hpp"
#include "frame_surface/surface_error.hpp"
#include "viewer/window_input_source.hpp"
#include "viewer/presenter.hpp"
#include "x11_presenter_state.hpp"

// After the headers above: Xlib's macros (FocusIn, KeyPress, Status, ...) clash with names in them.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>

namespace media {

using presenter_internal::InputSlot;
using presenter_internal::mark_completed;
using presenter_internal::put_image;
using presenter_internal::WindowState;

namespace {

std::atomic<bool> g_presenter_exists{false};  // one viewer window at a time, as the engine expects

// Destroys the window once and gives back the claim on g_presenter_exists. The early return
// matters: after presenter_destroy() and a new presenter_create(), the old object's destructor
// must not release the new window's claim. The WindowState lives on while a renderer shares it.
void destroy_window(WindowState& s) {
  if (s.destroyed) return;
  s.destroyed = true;
  if (!s.conn->broken) {
    XDestroyWindow(s.d(), s.window);
    XFlush(s.d());
  }
  g_presenter_exists = false;
}

// Fills s.text_utf16 with the text of a key press, or empties it when the key yields none. An
// input context gives UTF-8 to convert; without one, XLookupString() serves. Meant for KeyPress
// events alone, since Xutf8LookupString() is undefined for releases.
void lookup_text(WindowState& s, XKeyEvent& key) {
  KeySym keysym = 0;
  if (s.xic != nullptr) {
    Status status = 0;
    s.text_utf8.resize(64);
    int len = Xutf8LookupString(s.xic, &key, s.text_utf8.data(), static_cast<int>(s.text_utf8.size()), &keysym, &status);
    // On overflow Xlib returns the length it needs, so a 100-byte result grows the buffer to 101
    // and the second call fetches it.
    if (status == XBufferOverflow) {
      s.text_utf8.resize(static_cast<std::size_t>(len) + 1);
      len = Xutf8LookupString(s.xic, &key, s.text_utf8.data(), static_cast<int>(s.text_utf8.size()), &keysym, &status);
    }
    if (status == XLookupChars || status == XLookupBoth) {
      s.text_utf16 = base::utf16_from_string(std::string_view(s.text_utf8.data(), static_cast<std::size_t>(len)));
    } else {
      s.text_utf16.clear();
    }
    return;
  }
  char buf[32];
  const int len = XLookupString(&key, buf, sizeof buf, &keysym, nullptr);  // Latin-1
  s.text_utf16.clear();
  // Latin-1 values equal their UTF-16 units, so byte 0xE9 becomes 0x00E9; without the cast a
  // signed char would widen to 0xFFE9.
  for (int i = 0; i < len; ++i) s.text_utf16.push_back(static_cast<unsigned char>(buf[i]));
}

// Translates an X event for viewer_handle_event(), or drops it when no handler is installed. The
// local shared_ptr keeps the queue alive during the call.
void forward_input(WindowState& s, XEvent& ev) {
  const auto input = s.input_slot->input;
  if (!input) return;
  WindowEvent w;
  switch (ev.type) {
    case FocusIn:
    case FocusOut:
      // The focus moved between this window and a child of it; passing that on as a loss would
      // queue a FocusLost for the host.
      if (ev.xfocus.detail == NotifyInferior) return;
      w.kind = ev.type == FocusIn ? WindowEvent::Kind::GotFocus : WindowEvent::Kind::LostFocus;
      if (s.xic != nullptr) (ev.type == FocusIn ? XSetICFocus : XUnsetICFocus)(s.xic);
      break;
    case KeyPress:
      w.kind = WindowEvent::Kind::KeyDown;
      w.keycode = ev.xkey.keycode;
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

// The window named by `w`'s _NET_SUPPORTING_WM_CHECK, or 0.
Window read_wm_check(WindowState& s, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(s.d(), w, s.net_wm_check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                    &data);
  // Xlib delivers format 32 data as C longs, which is why it can be read as a Window. A missing
  // property gives type None and one of another type a count of 0, so both end as 0.
  const Window found = rc == Success && type == XA_WINDOW && count == 1 ? *reinterpret_cast<Window*>(data) : 0;
  if (data != nullptr) XFree(data);
  return found;
}

// A window manager runs when the root names a check window that names itself (EWMH). A manager that
// died leaves the root's property behind naming a window that is gone; nobody would act on requests.
bool has_window_manager(WindowState& s) {
  const Window check = read_wm_check(s, DefaultRootWindow(s.d()));
  if (check == 0) return false;
  const bool alive = read_wm_check(s, check) == check;  // a round trip: its error has arrived
  x11::take_error(*s.conn);  // BadWindow for a check window that is gone
  return alive;
}

// The rectangle of the monitor that holds the window's centre (the first monitor, else the screen).
WindowPlacement nearest_monitor(WindowState& s, const WindowPlacement& at) {
  Display* d = s.d();
  WindowPlacement screen{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                         static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (monitors == nullptr) return screen;
  // The centre decides, not the corner: a window at x 1800 that is 800 wide has cx 2200 and
  // belongs to a monitor starting at 1920.
  const std::int64_t cx = at.x + static_cast<std::int64_t>(at.width) / 2;
  const std::int64_t cy = at.y + static_cast<std::int64_t>(at.height) / 2;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    // Index 0 is taken unconditionally as the fallback; a later monitor that holds the centre
    // replaces it. Right and bottom edges are exclusive, so adjoining monitors do not both match.
    if (i == 0 || (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height)) {
      screen = {m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
    }
  }
  XRRFreeMonitors(monitors);
  return screen;
}

// Returns the size and the position on the root, or nothing when a request fails. XGetGeometry()
// gives a position relative to the parent, which may be a window manager's frame, so the origin is
// translated to root coordinates.
std::optional<WindowPlacement> read_placement(WindowState& s) {
  Window root = 0, child = 0;
  int x = 0, y = 0, rx = 0, ry = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(s.d(), s.window, &root, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
  if (!XTranslateCoordinates(s.d(), s.window, root, 0, 0, &rx, &ry, &child)) return std::nullopt;
  return WindowPlacement{rx, ry, w, h};
}

// Asks the window manager to add (1) or remove (0) the full-screen state. The message goes to the
// root with the substructure masks because the manager listens there; l[2] stays 0, as no second
// property changes.
void send_wm_state(WindowState& s, bool add) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = s.window;
  ev.xclient.message_type = s.net_wm_state;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(s.net_wm_fullscreen);
  ev.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(s.d(), DefaultRootWindow(s.d()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Sets both the older WM_NAME and _NET_WM_NAME, whose type declares the bytes to be UTF-8 so that
// non-ASCII titles show correctly. Sending the requests is left to the caller.
void store_title(WindowState& s, const std::string& title) {
  Display* d = s.d();
  XStoreName(d, s.window, title.c_str());
  XChangeProperty(d, s.window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

}  // namespace

PresenterWindow::PresenterWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
PresenterWindow::PresenterWindow(PresenterWindow&&) noexcept = default;
// The replaced window is destroyed explicitly, since dropping state_ would leave it open while a
// renderer shares the state. Without the self-assignment test an object would close its own
// window.
PresenterWindow& PresenterWindow::operator=(PresenterWindow&& other) noexcept {
  if (this != &other) {
    if (state_) destroy_window(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
PresenterWindow::~PresenterWindow() {
  // A moved-from object has no state. The accessors below do not test for that, so they must not
  // be called on one.
  if (state_) destroy_window(*state_);
}
std::uint32_t PresenterWindow::client_width() const { return state_->client_width; }
std::uint32_t PresenterWindow::client_height() const { return state_->client_height; }
// Set by presenter_pump() and kept until clear_resized(), so a resize is still seen after several
// pumps.
bool PresenterWindow::resized() const { return state_->resized; }
void PresenterWindow::clear_resized() { state_->resized = false; }
unsigned long PresenterWindow::x_window() const { return state_->window; }

void presenter_set_title(PresenterWindow& window, const std::string& title) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return;
  store_title(s, title);
  XFlush(s.d());
}

// Claims g_presenter_exists before anything else. Each failing return after that has to give the
// claim back; once the PresenterWindow exists, destroy_window() takes over that duty.
RenderResult<PresenterWindow> presenter_create(const std::string& title, std::uint32_t width, std::uint32_t height,
                                               const std::string& display_name) {
  bool expected = false;
  if (!g_presenter_exists.compare_exchange_strong(expected, true)) {
    return RenderError::call_failed("a presenter window is already open", "presenter_create");
  }
  auto conn = x11::open(display_name);
  if (!conn.ok()) {
    g_presenter_exists = false;
    return RenderError::call_failed(conn.error().message, "XOpenDisplay");
  }
  auto s = std::make_shared<WindowState>();
  s->conn = std::move(conn).value();
  Display* d = s->d();
  // X rejects a window of zero width or height.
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
    return RenderError::call_failed(s->conn->broken ? "the X server connection was lost" : "no window", "XCreateWindow");
  }
  s->wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  s->wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  s->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  s->net_wm_fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  s->net_wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // With this a manager asks for a close by ClientMessage, which presenter_pump() turns into
  // false, instead of cutting the connection.
  XSetWMProtocols(d, s->window, &s->wm_delete, 1);
  store_title(*s, title);
  XkbSetDetectableAutoRepeat(d, True, nullptr);  // held keys repeat as presses without releases
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  // The server assigns extension event numbers at run time, so the type is computed from the base.
  // Left at -1, it makes presenter_create_swap_chain() choose client memory.
  if (XQueryExtension(d, "MIT-SHM", &opcode, &event_base, &error_base) && XShmQueryVersion(d, &major, &minor, &pixmaps)) {
    s->shm_completion = XShmGetEventBase(d) + ShmCompletion;
  }
  // Either object may be missing; lookup_text() then falls back to XLookupString().
  s->xim = XOpenIM(d, nullptr, nullptr, nullptr);
  if (s->xim != nullptr) {
    s->xic = XCreateIC(s->xim, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, s->window,
                       XNFocusWindow, s->window, nullptr);
  }
  XMapWindow(d, s->window);
  // Waits until the server has handled the requests so far, so a connection lost during setup is
  // reported here.
  XSync(d, False);
  if (s->conn->broken) {
    g_presenter_exists = false;
    return RenderError::call_failed("the X server connection was lost", "XMapWindow");
  }
  // A newly shown viewer is the active window, as a window manager makes a new window; on a bare X
  // server nobody else would give it the keyboard. A refusal (not yet viewable) leaves it unfocused.
  if (!has_window_manager(*s)) {
    XSetInputFocus(d, s->window, RevertToParent, CurrentTime);
    // XSetInputFocus() has no reply; the round trip brings in a possible BadMatch for the next
    // line to take.
    XSync(d, False);
    x11::take_error(*s->conn);
  }
  // Both pairs start equal, so the first pump reports a resize only if the server gave another
  // size, say 1280x690 for a requested 1280x720.
  s->client_width = s->seen_width = width;
  s->client_height = s->seen_height = height;
  return PresenterWindow(std::move(s));
}

// Handles the events waiting now without blocking. False means a close request, a destroyed window
// or a lost connection. After a close request the window still exists, later events stay queued,
// and the caller has to destroy it.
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
        // Here count is the number of Expose events still to follow, so one full put at 0 covers
        // the whole batch. The server then reads a shared image again, so its slot counts as busy.
        if (ev.xexpose.count == 0 && s.shown != nullptr) {
          put_image(s, s.shown_gc, s.shown, s.shown_shared);
          s.busy[s.shown_slot] = s.shown_shared;
        }
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window == s.window) {
          s.seen_width = static_cast<std::uint32_t>(ev.xconfigure.width);
          s.seen_height = static_cast<std::uint32_t>(ev.xconfigure.height);
        }
        break;
      default:
        // The type is known only at run time, so it cannot be a case label.
        if (ev.type == s.shm_completion) {
          mark_completed(s, reinterpret_cast<XShmCompletionEvent&>(ev).shmseg);
        } else {
          forward_input(s, ev);
        }
    }
  }
  if (s.conn->broken) return false;
  // Compared once after the loop: a drag from 800 through 820 to 850 gives one resize to 850, and
  // one that ends at 800 again gives none.
  if (s.seen_width != s.client_width || s.seen_height != s.client_height) {
    s.client_width = s.seen_width;
    s.client_height = s.seen_height;
    s.resized = true;
  }
  return true;
}

// Toggles full screen; the caller keeps is_fullscreen and saved_placement between calls. A window
// manager is only asked, and the flag flips without waiting for it to act; on a bare server the
// window is moved here.
void presenter_set_fullscreen(PresenterWindow& window, bool& is_fullscreen,
                              std::optional<WindowPlacement>& saved_placement) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return;
  const bool wm = has_window_manager(s);
  if (!is_fullscreen) {
    const auto placement = read_placement(s);
    // A failed read keeps the earlier placement instead of clearing it.
    if (placement) saved_placement = placement;
    if (wm) {
      send_wm_state(s, true);
    } else {
      // Without a placement the zero rectangle is used, whose centre 0,0 picks the monitor there
      // or else the first.
      const WindowPlacement m = nearest_monitor(s, placement.value_or(WindowPlacement{}));
      XMoveResizeWindow(s.d(), s.window, m.x, m.y, m.width, m.height);
      XRaiseWindow(s.d(), s.window);
    }
    is_fullscreen = true;
  } else {
    if (wm) send_wm_state(s, false);
    // The placement is used up either way but applied only without a manager, which restores the
    // old geometry itself.
    if (saved_placement) {
      const WindowPlacement p = *saved_placement;
      saved_placement.reset();
      if (!wm) XMoveResizeWindow(s.d(), s.window, p.x, p.y, std::max(p.width, 1u), std::max(p.height, 1u));
    }
    is_fullscreen = false;
  }
  XFlush(s.d());
}

// The object stays valid: pumping then returns false, and title or full-screen calls do nothing.
void presenter_destroy(PresenterWindow& window) { destroy_window(window.state()); }

// Puts a new queue into the window's slot, replacing one installed before. The returned source
// shares the slot, not the window, so it can outlive the window.
base::Result<WindowInputSource> install_window_input_source(PresenterWindow& window) {
  WindowState& s = window.state();
  if (s.destroyed || s.conn->broken) return base::state_error("presenter input subclass failed");
  auto input = std::make_shared<ViewerInput>();
  s.input_slot->input = input;
  return WindowInputSource(s.input_slot, std::move(input));
}

WindowInputSource::WindowInputSource(std::shared_ptr<InputSlot> slot, std::shared_ptr<ViewerInput> input)
    : slot_(std::move(slot)), input_(std::move(input)) {}

WindowInputSource::~WindowInputSource() {
  // Removes its own queue only: after a later install the slot holds another pointer and is left
  // as it is.
  if (slot_ && slot_->input == input_) slot_->input.reset();
}

WindowInputSource& WindowInputSource::operator=(WindowInputSource&& other) noexcept {
  if (this != &other) {
    // Uninstalls the queue being given up, by the same rule as the destructor, before taking over
    // the other source's slot.
    if (slot_ && slot_->input == input_) slot_->input.reset();
    slot_ = std::move(other.slot_);
    input_ = std::move(other.input_);
  }
  return *this;
}

}  // namespace media
