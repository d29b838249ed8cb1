/*
 * Opens and closes Xlib connections and catches their errors through process-wide hooks. A
 * protocol error is kept in a map under its display until take_error removes it, while a lost
 * connection sets the broken flag of its Connection.
 */
#include "x11_connection.hpp"

#include <mutex>
#include <unordered_map>

namespace media::x11 {

namespace {

std::mutex g_errors_mutex;
std::unordered_map<Display*, int> g_errors;  // guarded by g_errors_mutex

int on_error(Display* display, XErrorEvent* event) {
  std::lock_guard guard(g_errors_mutex);
  g_errors[display] = event->error_code;
  return 0;
}

int on_io_error(Display*) { return 0; }

void on_io_error_exit(Display*, void* user) {
  // Returning instead of exiting leaves the connection unusable; its owner reports the loss.
  static_cast<Connection*>(user)->broken = true;
}

}  // namespace

Connection::~Connection() {
  if (display == nullptr) return;
  {
    std::lock_guard guard(g_errors_mutex);
    g_errors.erase(display);
  }
  XCloseDisplay(display);
}

std::unique_ptr<Connection> open(const std::string& name) {
  XSetErrorHandler(on_error);
  XSetIOErrorHandler(on_io_error);
  auto conn = std::make_unique<Connection>();
  conn->display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (conn->display == nullptr) return nullptr;
  // The hook keeps a plain pointer to the Connection, so the object must stay at this address
  // while the display is open; the unique_ptr can move without moving it.
  XSetIOErrorExitHandler(conn->display, on_io_error_exit, conn.get());
  return conn;
}

int take_error(Display* display) {
  std::lock_guard guard(g_errors_mutex);
  const auto it = g_errors.find(display);
  if (it == g_errors.end()) return 0;
  const int code = it->second;
  g_errors.erase(it);
  return code;
}

}  // namespace media::x11
