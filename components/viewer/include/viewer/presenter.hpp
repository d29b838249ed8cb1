// The presenter: the controller's viewer window (an X11 window) and its renderer, which draws decoded
// frames into back buffers and puts them on the window: MIT-SHM images where the server can share this
// process's memory, else ordinary client-memory images (a server without MIT-SHM, or on another machine).
//
// Every operation runs on the thread that created the window (the controller's "present" thread);
// the window has its own display connection. A lost display connection is reported as ConnectionLost by
// the renderer and ends presenter_pump(); it never ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/h264_decoder.hpp"
#include "frame_surface/frame_surface.hpp"
#include "viewer/dest_rect.hpp"
#include "viewer/render_error.hpp"

namespace media {

namespace presenter_internal {
struct WindowState;
struct RendererState;
}  // namespace presenter_internal

// The window's position and size before it went full screen.
struct WindowPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowPlacement&) const = default;
};

class PresenterWindow {
 public:
  PresenterWindow(PresenterWindow&&) noexcept;
  PresenterWindow& operator=(PresenterWindow&&) noexcept;
  ~PresenterWindow();  // destroys the window when presenter_destroy() was not called

  std::uint32_t client_width() const;
  std::uint32_t client_height() const;
  // resized(): set by presenter_pump() when the client size changed; the viewer clears it once it has
  // resized the buffers.
  bool resized() const;
  void clear_resized();
  // x_window() is the X window id (for tests and diagnostics).
  unsigned long x_window() const;

  presenter_internal::WindowState& state() { return *state_; }
  const std::shared_ptr<presenter_internal::WindowState>& shared_state() const { return state_; }

 private:
  friend RenderResult<PresenterWindow> presenter_create(const std::string&, std::uint32_t, std::uint32_t,
                                                        const std::string&);
  explicit PresenterWindow(std::shared_ptr<presenter_internal::WindowState> state);
  // Shared with the renderer, which puts its images on this window's connection.
  std::shared_ptr<presenter_internal::WindowState> state_;
};

class PresenterRenderer {
 public:
  PresenterRenderer(PresenterRenderer&&) noexcept;
  PresenterRenderer& operator=(PresenterRenderer&&) noexcept;
  ~PresenterRenderer();

  std::uint32_t buffer_width() const;
  std::uint32_t buffer_height() const;
  PresenterScale scale() const;
  void set_scale(PresenterScale scale);

 private:
  friend RenderResult<PresenterRenderer> presenter_create_swap_chain(const FrameDevice&, PresenterWindow&,
                                                                     std::uint32_t, std::uint32_t);
  friend RenderResult<void> presenter_resize_buffers(PresenterRenderer&, std::uint32_t, std::uint32_t);
  friend RenderResult<void> presenter_present(PresenterRenderer&, const DecodedFrame&);
  explicit PresenterRenderer(std::unique_ptr<presenter_internal::RendererState> state);
  std::unique_ptr<presenter_internal::RendererState> state_;
};

// presenter_create() opens a visible window titled `title` at (64, 64) with a width x height client
// area on `display_name` ("" means $DISPLAY). Only one presenter window exists at a time: a second
// fails with op "presenter_create", detail "a presenter window is already open".
RenderResult<PresenterWindow> presenter_create(const std::string& title, std::uint32_t width, std::uint32_t height,
                                               const std::string& display_name = "");

// presenter_set_title() names the window anew (WM_NAME and the UTF-8 _NET_WM_NAME); nothing once the
// window is gone.
void presenter_set_title(PresenterWindow& window, const std::string& title);

// presenter_pump() handles every waiting window event (input goes to an installed input handler) and
// then records the client size, setting resized() when it changed. False once a close request came
// (the window manager's delete message or the window's destruction) or the connection was lost.
bool presenter_pump(PresenterWindow& window);

// presenter_set_fullscreen() toggles full screen: entering saves the placement and covers the nearest
// monitor (through the window manager when there is one, else by moving and sizing the window);
// leaving restores the saved placement. Failures are ignored; the size change reaches the renderer
// through the next pump.
void presenter_set_fullscreen(PresenterWindow& window, bool& is_fullscreen,
                              std::optional<WindowPlacement>& saved_placement);

// presenter_create_swap_chain() makes the renderer for `window` with back buffers of width x height
// (0 is raised to 1), scale fit.
RenderResult<PresenterRenderer> presenter_create_swap_chain(const FrameDevice& device, PresenterWindow& window,
                                                            std::uint32_t width, std::uint32_t height);

// presenter_resize_buffers() replaces the back buffers with ones of width x height (at least 1 each).
// On error the renderer holds no back buffer and keeps its previous recorded size.
RenderResult<void> presenter_resize_buffers(PresenterRenderer& renderer, std::uint32_t width, std::uint32_t height);

// presenter_dest_rect() is compute_dest_rect() for the renderer's back buffer and scale.
DestRect presenter_dest_rect(const PresenterRenderer& renderer, std::uint32_t frame_width, std::uint32_t frame_height);

// presenter_present() draws the frame's visible area (Nv12 through the BT.709 matrix, or Bgra8) scaled
// into presenter_dest_rect(), black elsewhere, and puts it on the window without waiting for the
// display. Errors: SurfaceMissing "no back buffer" without a back buffer; ConnectionLost when the
// connection is gone.
RenderResult<void> presenter_present(PresenterRenderer& renderer, const DecodedFrame& frame);

// presenter_destroy() destroys the window; it never fails, and a later presenter may be created.
void presenter_destroy(PresenterWindow& window);

}  // namespace media
