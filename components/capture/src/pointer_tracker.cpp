/*
 * Reduces the pointer state of each frame to one cursor message or none. A shape that reads
 * correctly wins, then an unchanged pointer gives nothing, then a hidden pointer, and last a
 * position scaled to the monitor. The previous pointer state, the shape id and the position
 * counter persist between calls, so frames must be passed in capture order.
 */
#include "capture/pointer_tracker.hpp"

#include <algorithm>

namespace media {

std::uint16_t normalise_axis(std::int32_t value, std::int32_t origin, std::int32_t extent) {
  if (extent < 1) return 0;
  const std::int64_t lo = origin;
  // 64-bit arithmetic keeps both origin + extent and the product below from overflowing. With
  // origin 1920 and extent 1920, the value 2880 gives 960 * 65535 / 1920 = 32767, and values
  // outside the monitor land on 0 or 65535.
  const std::int64_t hi = std::int64_t(origin) + extent;
  const std::int64_t clamped = std::clamp<std::int64_t>(value, lo, hi);
  return static_cast<std::uint16_t>((clamped - lo) * 65535 / extent);
}

std::optional<protocol::CursorMessage::Shape> PointerTracker::read_shape(const PointerFrameInfo& frame,
                                                                         const PointerShapeFetch& fetch) {
  shape_buffer_.assign(frame.shape_buffer_size, 0);
  PointerShapeInfo info;
  if (!fetch || !fetch(shape_buffer_, info)) return std::nullopt;
  if (frame.shape_buffer_size != last_shape_size_) {
    shape_id_ = shape_id_ == UINT32_MAX ? 1 : shape_id_ + 1;
    last_shape_size_ = frame.shape_buffer_size;
  }
  // The message carries 16-bit sizes, so the casts further down rely on this check.
  if (info.width < 1 || info.width > 65535 || info.height < 1 || info.height > 65535) return std::nullopt;
  protocol::CursorShapeFormat format;
  std::size_t needed = 0;
  switch (info.type) {
    case static_cast<std::uint32_t>(PointerShapeType::Monochrome):
      format = protocol::CursorShapeFormat::Monochrome;
      // Rows round up to whole groups of 16 pixels at 4 bytes a group: 20 x 10 needs 4 * 2 * 10 =
      // 80 bytes.
      needed = std::size_t(4) * ((info.width + 15) / 16) * info.height;
      break;
    case static_cast<std::uint32_t>(PointerShapeType::Color):
      format = protocol::CursorShapeFormat::Colour;
      needed = std::size_t(info.width) * info.height * 4;
      break;
    case static_cast<std::uint32_t>(PointerShapeType::MaskedColor):
      format = protocol::CursorShapeFormat::MaskedColour;
      needed = std::size_t(info.width) * info.height * 4;
      break;
    default: return std::nullopt;
  }
  // The copy below takes exactly `needed` bytes, so a shorter buffer must be refused here.
  if (shape_buffer_.size() < needed) return std::nullopt;
  protocol::CursorMessage::Shape shape;
  shape.id = shape_id_;
  shape.width = static_cast<std::uint16_t>(info.width);
  shape.height = static_cast<std::uint16_t>(info.height);
  auto hotspot = [](std::int32_t v, std::uint32_t limit) -> std::uint16_t {
    if (v < 0 || v > 65535) return 0;  // out of the 16-bit range the message carries
    // A hotspot past the edge is pulled back to the size: 40 in a shape 32 wide becomes 32.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(static_cast<std::uint32_t>(v), limit));
  };
  shape.hotspot_x = hotspot(info.hotspot_x, info.width);
  shape.hotspot_y = hotspot(info.hotspot_y, info.height);
  shape.format = format;
  shape.pixels.assign(shape_buffer_.begin(), shape_buffer_.begin() + static_cast<std::ptrdiff_t>(needed));
  return shape;
}

std::optional<protocol::CursorMessage> PointerTracker::pointer_update(const PointerFrameInfo& frame,
                                                                      const PointerShapeFetch& fetch,
                                                                      const CaptureRect& monitor) {
  std::optional<protocol::CursorMessage::Shape> shape;
  if (frame.shape_buffer_size != 0) shape = read_shape(frame, fetch);

  const LastPointer now{frame.x, frame.y, frame.visible};
  const bool changed = !last_pointer_ || *last_pointer_ != now;
  last_pointer_ = now;

  if (shape) return protocol::CursorMessage(std::move(*shape));
  if (!changed) return std::nullopt;
  if (!frame.visible) return protocol::CursorMessage(protocol::CursorMessage::Hidden{});
  // Only position messages advance this counter; shapes and hidden messages leave it alone.
  ++cursor_seq_;
  return protocol::CursorMessage(protocol::CursorMessage::Position{
      cursor_seq_, normalise_axis(frame.x, monitor.left, monitor.width),
      normalise_axis(frame.y, monitor.top, monitor.height)});
}

}  // namespace media
