// The process-wide Xlib error routing and the connections registered with it.
#include "x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace media::x11 {

namespace {

struct Entry {
  const Connection* owner = nullptr;
  ProtocolError last_error;  // code 0: none since the last take
};

// The routing table, one per process: Xlib's handlers are process-wide and take no user data.
struct Routing {
  std::mutex mutex;
  std::unordered_map<Display*, Entry> entries;  // by display; guarded by mutex
  XErrorHandler next_error = nullptr;            // installed before ours; guarded by mutex
  XIOErrorHandler next_io_error = nullptr;       // guarded by mutex
  std::mutex install_mutex;
  XErrorHandler xlib_default = nullptr;       // guarded by install_mutex
  XIOErrorHandler xlib_default_io = nullptr;  // guarded by install_mutex
};

Routing& routing() {
  // Never destroyed: a connection closed during exit (a static owner's) still finds it.
  static Routing* r = new Routing;
  return *r;
}

// libXext keeps one record, for the whole process, of the displays that use the Generic Event
// Extension. Every extension with events of its own (MIT-SHM, RandR, ...) adds a display to it on its
// first use there; the record is made when the first display joins and freed, without a lock, when
// the last one leaves in XCloseDisplay. A display joining on one thread while the only other one
// closes on another writes into the freed record: the heap is corrupted. So each connection joins
// the record as it opens, and opens and closes take turns under this lock: the record lives while any
// connection is open, and goes only in a close that no open overlaps.
std::mutex& display_turns() {
  static auto* turns = new std::mutex;  // never destroyed: a static owner may close during exit
  return *turns;
}

thread_local bool t_in_next_handler = false;  // a chained handler that calls back into us stops here

int on_error(Display* display, XErrorEvent* event) {
  Routing& r = routing();
  XErrorHandler next = nullptr;
  {
    std::lock_guard guard(r.mutex);
    if (auto it = r.entries.find(display); it != r.entries.end()) {
      // XGetErrorText reads Xlib's local error database: it sends no request, so it is safe here.
      char text[80] = {};
      XGetErrorText(display, event->error_code, text, sizeof text);
      it->second.last_error = {event->error_code, event->request_code, event->minor_code, text};
      return 0;
    }
    next = r.next_error;
  }
  if (next == nullptr || t_in_next_handler) return 0;
  t_in_next_handler = true;
  const int result = next(display, event);
  t_in_next_handler = false;
  return result;
}

int on_io_error(Display* display) {
  Routing& r = routing();
  XIOErrorHandler next = nullptr;
  {
    std::lock_guard guard(r.mutex);
    if (r.entries.count(display) != 0) return 0;  // the exit hook below marks the connection broken
    next = r.next_io_error;
  }
  if (next == nullptr || t_in_next_handler) return 0;
  t_in_next_handler = true;
  const int result = next(display);
  t_in_next_handler = false;
  return result;
}

void on_io_error_exit(Display*, void* user) {
  // Returning instead of exiting leaves the connection unusable; its owner reports the loss.
  static_cast<Connection*>(user)->broken = true;
}

// Puts our handlers on top, remembering whatever another library installed since, so that its
// displays keep their handling. Xlib's own defaults (print and exit) are not kept: an error on a
// display that no library claims is dropped, as it was before any connection existed here. The
// defaults' addresses are learnt once, by asking Xlib for its default for a moment. Xlib is called
// under `install_mutex` only, never under `mutex`, which the handlers take.
void install(Routing& r) {
  std::lock_guard installing(r.install_mutex);
  if (r.xlib_default == nullptr) {
    const XErrorHandler before = XSetErrorHandler(nullptr);
    r.xlib_default = XSetErrorHandler(before);
    const XIOErrorHandler before_io = XSetIOErrorHandler(nullptr);
    r.xlib_default_io = XSetIOErrorHandler(before_io);
  }
  const XErrorHandler previous = XSetErrorHandler(on_error);
  const XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  std::lock_guard guard(r.mutex);
  if (previous != on_error) r.next_error = previous == r.xlib_default ? nullptr : previous;
  if (previous_io != on_io_error) r.next_io_error = previous_io == r.xlib_default_io ? nullptr : previous_io;
}

}  // namespace

Connection::~Connection() {
  if (display == nullptr) return;
  Routing& r = routing();
  // The entry stays while the display closes, so that errors flushed by the close are still ours;
  // a display opened meanwhile at the same address has replaced it and is left alone.
  {
    std::lock_guard turn(display_turns());
    XCloseDisplay(display);
  }
  std::lock_guard guard(r.mutex);
  if (auto it = r.entries.find(display); it != r.entries.end() && it->second.owner == this) r.entries.erase(it);
}

namespace {

std::string seconds_text(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

// attempt_until_open() makes attempts until one connects or the pauses between them reach the
// retry's bound (the attempts themselves may take a while on a loaded machine and are not counted).
Display* attempt_until_open(const std::string& name, const OpenRetry& retry, int& attempts) {
  const char* const which = name.empty() ? nullptr : name.c_str();
  std::chrono::milliseconds pause = retry.first_pause;
  std::chrono::milliseconds paused{0};
  while (true) {
    ++attempts;
    Display* display = nullptr;
    {
      std::lock_guard turn(display_turns());
      display = retry.attempt ? retry.attempt(which) : XOpenDisplay(which);
      int event_base = 0, error_base = 0;
      if (display != nullptr) XGEQueryExtension(display, &event_base, &error_base);  // joins the record
    }
    if (display != nullptr || paused >= retry.give_up_after) return display;
    const std::chrono::milliseconds next = std::min(pause, retry.give_up_after - paused);
    if (retry.pause) {
      retry.pause(next);
    } else {
      std::this_thread::sleep_for(next);
    }
    paused += next;
    pause = std::min(pause * 2, retry.max_pause);
  }
}

}  // namespace

std::string display_label(const std::string& name) {
  if (!name.empty()) return name;
  const char* from_env = std::getenv("DISPLAY");
  if (from_env == nullptr || *from_env == '\0') return "$DISPLAY (not set)";
  return std::string(from_env) + " (from $DISPLAY)";
}

base::Result<std::unique_ptr<Connection>> open(const std::string& name, const OpenRetry& retry) {
  Routing& r = routing();
  install(r);
  int attempts = 0;
  const auto start = std::chrono::steady_clock::now();
  Display* display = attempt_until_open(name, retry, attempts);
  if (display == nullptr) {
    return base::io_error("cannot open display " + display_label(name) + " after " + std::to_string(attempts) +
                          (attempts == 1 ? " attempt" : " attempts") + " in " +
                          seconds_text(std::chrono::steady_clock::now() - start) + " s");
  }
  auto conn = std::make_unique<Connection>();
  conn->display = display;
  {
    std::lock_guard guard(r.mutex);
    r.entries[conn->display] = Entry{conn.get(), 0};
  }
  XSetIOErrorExitHandler(conn->display, on_io_error_exit, conn.get());
  return conn;
}

ProtocolError take_protocol_error(const Connection& connection) {
  Routing& r = routing();
  std::lock_guard guard(r.mutex);
  const auto it = r.entries.find(connection.display);
  if (it == r.entries.end() || it->second.owner != &connection) return {};
  return std::exchange(it->second.last_error, ProtocolError{});
}

int take_error(const Connection& connection) { return take_protocol_error(connection).code; }

std::string ProtocolError::to_string() const {
  return "X error " + std::to_string(code) + " (" + (name.empty() ? "unknown" : name) + ") on request " +
         std::to_string(request) + "." + std::to_string(minor);
}

}  // namespace media::x11
