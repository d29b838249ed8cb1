// The platform side of desktop capture: outputs (monitors) and the duplication of one output, in the
// shape desktop duplication offers them. Calls report a status code (0 on success, else one of the
// codes in frame_surface/surface_error.hpp) so that the capture logic above classifies failures the
// same way on every backend. The X11 backend is in x11_display.hpp; tests script their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/pointer_tracker.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

inline constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x887A0002);

struct OutputDesc {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool attached_to_desktop = true;
};

struct DuplicationDesc {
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

struct MoveRect {
  std::int32_t source_x = 0;
  std::int32_t source_y = 0;
  Rect destination;
  bool operator==(const MoveRect&) const = default;
};

struct AcquiredFrameInfo {
  std::uint64_t last_present_time = 0;  // 0: the desktop image did not change
  std::uint32_t accumulated_frames = 0;
  PointerFrameInfo pointer;
  std::uint32_t total_metadata_buffer_size = 0;  // 0: no rectangles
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

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual std::optional<DuplicationDesc> desc() = 0;
  // acquire_next_frame() waits up to `timeout_ms` for a change. kWaitTimeout when nothing changed.
  // `image` is filled when the desktop image changed (last_present_time != 0).
  virtual std::int32_t acquire_next_frame(std::uint32_t timeout_ms, AcquiredFrameInfo& info,
                                          std::optional<DesktopImage>& image) = 0;
  virtual bool frame_pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) = 0;
  virtual bool frame_move_rects(std::vector<MoveRect>& out) = 0;
  virtual bool frame_dirty_rects(std::vector<Rect>& out) = 0;
  virtual void release_frame() = 0;
};

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual std::int32_t enumerate_outputs(std::vector<OutputDesc>& out) = 0;
  virtual std::int32_t duplicate_output(const std::string& name, std::unique_ptr<OutputDuplication>& out) = 0;
};

}  // namespace media
