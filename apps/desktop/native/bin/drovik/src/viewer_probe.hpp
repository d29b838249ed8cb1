// ViewerProbe: what the controller script does to the engine's viewer window from outside the
// engine: tell it that it lost the keyboard focus, ask it to close, read its outer rectangle, and move
// and resize it. The window is named by the id the engine reports (the X window id here).
//
// The X11 probe works over a display connection of its own, never the one the engine's present
// thread draws with. Every call may fail (no display, the window is gone); failures are plain false
// or nothing, and the script decides what a failure means. Called from the script's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace drovik {

// A rectangle on the screen in root-window coordinates, right and bottom exclusive.
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const WindowRect&) const = default;
};

class ViewerProbe {
 public:
  virtual ~ViewerProbe() = default;
  // post_focus_loss() sends the window a focus-out (the keyboard focus went elsewhere).
  virtual bool post_focus_loss(std::uint64_t window) = 0;
  // post_close() asks the window to close, as a window manager's close button does.
  virtual bool post_close(std::uint64_t window) = 0;
  // window_rect() is the window's outer rectangle: its client area plus any frame a window manager
  // put around it.
  virtual std::optional<WindowRect> window_rect(std::uint64_t window) = 0;
  // outer_rect_for_client() grows a client rectangle by the window's frame (the same rectangle
  // without a window manager).
  virtual std::optional<WindowRect> outer_rect_for_client(std::uint64_t window, WindowRect client) = 0;
  // set_window_pos() places the window's outer rectangle at (left, top) with the outer size given.
  virtual bool set_window_pos(std::uint64_t window, std::int32_t left, std::int32_t top, std::int32_t width,
                              std::int32_t height) = 0;
};

// x11_viewer_probe() opens its connection to `display` ("" is $DISPLAY) on first use; when the display
// cannot be opened every call fails.
std::unique_ptr<ViewerProbe> x11_viewer_probe(std::string display = {});

}  // namespace drovik
