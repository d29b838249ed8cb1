// The state behind the X11 presenter window and its renderer, shared by the window side
// (x11_presenter.cpp: window, pump, full screen, input) and the drawing side (x11_renderer.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "viewer/presenter.hpp"
#include "viewer/viewer_input.hpp"
#include "frame_compose.hpp"

// Xlib last: its macros (FocusIn, KeyPress, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "x11/connection.hpp"

namespace media {

namespace presenter_internal {

struct InputSlot {
  std::shared_ptr<ViewerInput> input;  // the installed handler's queue, or nothing
};

struct WindowState {
  std::unique_ptr<x11::Connection> conn;
  Window window = 0;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_state = 0, net_wm_fullscreen = 0, net_wm_check = 0;
  XIM xim = nullptr;
  XIC xic = nullptr;
  int shm_completion = -1;  // the ShmCompletion event type; -1 when the server lacks MIT-SHM
  std::uint32_t client_width = 0, client_height = 0;
  std::uint32_t seen_width = 0, seen_height = 0;  // from the latest ConfigureNotify
  bool resized = false;
  bool destroyed = false;
  // Back buffers the X server may still be reading (set by the renderer, cleared on ShmCompletion).
  std::array<ShmSeg, 2> segments{};
  std::array<bool, 2> busy{};
  // The back buffer shown last, put again when the server reports the window exposed (the window has
  // no background of its own). Set by the renderer, cleared when it releases its buffers.
  XImage* shown = nullptr;
  GC shown_gc = nullptr;
  std::size_t shown_slot = 0;
  bool shown_shared = false;  // a shared-memory image (else client memory)
  std::shared_ptr<InputSlot> input_slot = std::make_shared<InputSlot>();
  std::string text_utf8;     // key lookup buffers, kept to avoid allocating per key
  std::u16string text_utf16;

  Display* d() const { return conn->display; }
  ~WindowState() {
    if (xic != nullptr && !conn->broken) XDestroyIC(xic);
    if (xim != nullptr && !conn->broken) XCloseIM(xim);
  }
};

struct RendererState {
  std::shared_ptr<WindowState> window;
  GC gc = nullptr;
  struct Image {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
    std::vector<std::uint8_t> pixels;  // the buffer of a client-memory image
  };
  std::array<Image, 2> images;
  bool has_buffers = false;
  // Shared-memory buffers while the server offers MIT-SHM and attaching them works; once that fails
  // (a server on another machine cannot see this machine's segments) client memory from then on.
  bool shared = false;
  std::uint32_t buffer_width = 0, buffer_height = 0;
  PresenterScale scale = PresenterScale::Fit;
  ComposeScratch scratch;
  ComposeHistory history;  // what each back buffer holds

  Display* d() const { return window->d(); }
  void release_images();
  ~RendererState() {
    release_images();
    if (gc != nullptr) XFreeGC(d(), gc);  // on a lost connection this only frees the client's copy
  }
};

inline void mark_completed(WindowState& s, ShmSeg seg) {
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    if (s.segments[i] == seg) s.busy[i] = false;
  }
}

// Puts rows [top, bottom) of `image` on the window (all of them by default): a shared-memory image
// asks for a completion event.
// put_image() puts the part [left, right) x [top, bottom) of `image` (all of it by default) into the
// window at the same place.
inline void put_image(WindowState& s, GC gc, XImage* image, bool shared, AreaDrawn area = {0, UINT32_MAX, 0, UINT32_MAX}) {
  area.bottom = std::min(area.bottom, static_cast<std::uint32_t>(image->height));
  area.right = std::min(area.right, static_cast<std::uint32_t>(image->width));
  if (area.empty()) return;
  const int x = static_cast<int>(area.left), y = static_cast<int>(area.top);
  const unsigned w = area.right - area.left, h = area.bottom - area.top;
  if (shared) {
    XShmPutImage(s.d(), s.window, gc, image, x, y, x, y, w, h, True);
  } else {
    XPutImage(s.d(), s.window, gc, image, x, y, x, y, w, h);  // copied into the request at once
  }
}

inline RenderError lost_connection() { return RenderError::connection_lost("the X server connection was lost"); }

}  // namespace presenter_internal

}  // namespace media
