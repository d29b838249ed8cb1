// PointerTracker: turns the pointer information reported with each captured frame into at most one
// CursorMessage per frame (a normalised position, a new shape, or "hidden").
//
// Owned by one capturer and called once per acquired frame on the capture thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "protocol/cursor_message.hpp"

namespace media {

// The pointer as the capture backend sees it with one frame.
struct PointerFrameInfo {
  std::int32_t x = 0;  // desktop coordinates
  std::int32_t y = 0;
  bool visible = false;
  // Size of the new pointer shape delivered with this frame; 0 when the shape did not change.
  std::uint32_t shape_buffer_size = 0;
};

// Shape types of a pointer image, numbered as the pointer tracker's callers report them (X11 cursors
// are always Color).
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
  std::uint32_t type = 0;  // a PointerShapeType value, or anything else for an unknown type
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
};

// Fills `buffer` (exactly shape_buffer_size bytes) with the shape and its description; false when the
// backend cannot deliver it.
using PointerShapeFetch = std::function<bool(std::span<std::uint8_t> buffer, PointerShapeInfo& info)>;

struct CaptureRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class PointerTracker {
 public:
  // pointer_update() never fails: a shape that cannot be read or is malformed is dropped for this
  // frame, and the position rules apply instead.
  std::optional<protocol::CursorMessage> pointer_update(const PointerFrameInfo& frame, const PointerShapeFetch& fetch,
                                                        const CaptureRect& monitor);

  std::uint64_t cursor_seq() const { return cursor_seq_; }
  std::uint32_t shape_id() const { return shape_id_; }

 private:
  std::optional<protocol::CursorMessage::Shape> read_shape(const PointerFrameInfo& frame,
                                                           const PointerShapeFetch& fetch);

  struct LastPointer {
    std::int32_t x;
    std::int32_t y;
    bool visible;
    bool operator==(const LastPointer&) const = default;
  };
  std::uint64_t cursor_seq_ = 0;
  std::optional<LastPointer> last_pointer_;
  std::uint32_t shape_id_ = 0;
  std::uint32_t last_shape_size_ = 0;
  std::vector<std::uint8_t> shape_buffer_;
};

// normalise_axis() maps a desktop coordinate onto 0..65535 over [origin, origin + extent].
std::uint16_t normalise_axis(std::int32_t value, std::int32_t origin, std::int32_t extent);

}  // namespace media
