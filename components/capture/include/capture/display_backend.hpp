// The display side of desktop capture: outputs (monitors) and the capture of one output. Calls report
// failures as CaptureErrors of the kind that tells the capture logic above what to do (re-create,
// re-enumerate, wait, give up), with the failed call's own error (errno, X error) as their text. The
// X11 backend is in x11_display.hpp; tests script their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_error.hpp"
#include "capture/pointer_tracker.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

struct OutputDesc {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct CaptureMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Rect {  // left, top, right, bottom
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct AcquiredFrameInfo {
  PointerFrameInfo pointer;
};

// A view of the desktop image of the acquired frame (BGRA, `pitch` bytes per row), valid until
// release_frame(). A backend that reads the desktop into surfaces of its own sets `surface` to the
// one holding this image: the capture then hands that surface out instead of copying the image into
// its pool, and the backend writes it again only once nobody else holds it.
struct DesktopImage {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<FrameSurface> surface;
};

class OutputCapture {
 public:
  virtual ~OutputCapture() = default;
  virtual std::optional<CaptureMode> desc() = 0;
  // acquire_next_frame() waits up to `timeout_ms` for a change: true for a frame, false when nothing
  // changed in time. `image` is filled when the desktop image changed; a frame without one carries
  // only pointer news.
  virtual CaptureResult<bool> acquire_next_frame(std::uint32_t timeout_ms, AcquiredFrameInfo& info,
                                                 std::optional<DesktopImage>& image) = 0;
  virtual bool frame_pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) = 0;
  // frame_dirty_rects() gives the parts of the image that changed since the last image; false when
  // the backend cannot tell (the whole image is then treated as changed).
  virtual bool frame_dirty_rects(std::vector<Rect>& out) = 0;
  virtual void release_frame() = 0;
};

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual CaptureResult<std::vector<OutputDesc>> enumerate_outputs() = 0;
  // open_output() starts capturing the output of that name; DisplayChanged when there is none.
  virtual CaptureResult<std::unique_ptr<OutputCapture>> open_output(const std::string& name) = 0;
};

}  // namespace media
