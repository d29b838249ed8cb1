// Message sizes against the data channel's limit, and pointer shapes made to fit it.
#include "channel_limit.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/wire_codec.hpp"

namespace engine {

namespace {

std::size_t encoded_size(const protocol::ControlMessage& message) {
  auto bytes = protocol::encode_wire(message);
  // What the codec refuses is larger than the wire format allows, and so than any channel.
  return bytes.ok() ? bytes->size() : SIZE_MAX;
}

// Encodes the whole message to measure it, so the other fields count towards the limit as well as
// the pixels.
bool fits(const protocol::CursorMessage& cursor, std::size_t limit) {
  return encoded_size(protocol::ControlMessage::Cursor{cursor}) <= limit;
}

std::string size_text(const protocol::CursorMessage::Shape& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// halve(): each output pixel is the average of the 2x2 block it covers (a lone last row or column
// averages with itself). The pixel bytes are kept in their order, whatever the channel layout.
protocol::CursorMessage::Shape halve(const protocol::CursorMessage::Shape& s) {
  const std::uint32_t w = s.width, h = s.height;
  // Rounding up keeps a side of 1 at 1 and gives an odd last column or row its own output pixel:
  // 5x1 becomes 3x1.
  const std::uint32_t nw = (w + 1) / 2, nh = (h + 1) / 2;
  protocol::CursorMessage::Shape out = s;
  out.width = static_cast<std::uint16_t>(nw);
  out.height = static_cast<std::uint16_t>(nh);
  // Rounding down keeps a hotspot that was inside the shape inside it: with width 5, column 4
  // becomes 2, the last of 3.
  out.hotspot_x = static_cast<std::uint16_t>(s.hotspot_x / 2);
  out.hotspot_y = static_cast<std::uint16_t>(s.hotspot_y / 2);
  out.pixels.assign(std::size_t(nw) * nh * 4, 0);
  for (std::uint32_t y = 0; y < nh; ++y) {
    const std::uint32_t y0 = 2 * y, y1 = std::min(2 * y + 1, h - 1);
    for (std::uint32_t x = 0; x < nw; ++x) {
      // With w = 5 and x = 2, x0 is 4 and x1 is clamped from 5 to 4, so the read stays in the row.
      const std::uint32_t x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Nothing here checks the index: the caller must pass exactly width * height * 4 pixel
        // bytes, as fit_cursor() makes sure.
        auto at = [&](std::uint32_t px, std::uint32_t py) { return std::uint32_t{s.pixels[(std::size_t(py) * w + px) * 4 + c]}; };
        const std::uint32_t sum = at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1);
        // Adding 2 rounds to the nearest value: a sum of 10 gives 3, and the largest, 1020, gives
        // 255, so the cast loses nothing.
        out.pixels[(std::size_t(y) * nw + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
    }
  }
  return out;
}

}  // namespace

base::Status check_channel_size(const protocol::ControlMessage& message, std::size_t limit) {
  const std::size_t size = encoded_size(message);
  if (size <= limit) return {};
  // SIZE_MAX only marks a message the codec refused, so the text names the wire format's bound
  // instead of that number.
  return base::invalid_input("message too large for the data channel (" +
                             (size == SIZE_MAX ? std::string("over 1048576") : std::to_string(size)) +
                             " bytes, at most " + std::to_string(limit) + ")");
}

std::optional<protocol::CursorMessage> fit_cursor(protocol::CursorMessage message, std::string& note,
                                                  std::size_t limit) {
  // A message that already fits goes back unchanged, and `note` is left as the caller passed it.
  if (fits(message, limit)) return message;
  const auto* shape = message.get_if<protocol::CursorMessage::Shape>();
  const bool four_bytes = shape && shape->format != protocol::CursorShapeFormat::Monochrome &&
                          shape->pixels.size() == std::size_t(shape->width) * shape->height * 4;
  if (!four_bytes) {
    note = shape ? "pointer shape " + size_text(*shape) + " (" + protocol::to_string(shape->format) +
                       ") too large for the data channel; not sent"
                 : "pointer message too large for the data channel; not sent";
    return std::nullopt;
  }
  protocol::CursorMessage::Shape smaller = *shape;
  // Each pass halves the previous result, and rounding up makes both sides settle at 1, so the
  // loop ends. The pixel bytes of a 256x256 shape go from 262144 to 65536 to 16384.
  while (smaller.width > 1 || smaller.height > 1) {
    smaller = halve(smaller);
    if (fits(protocol::CursorMessage{smaller}, limit)) {
      note = "pointer shape " + size_text(*shape) + " shrunk to " + size_text(smaller) + " to fit the data channel";
      return protocol::CursorMessage{std::move(smaller)};
    }
  }
  // Reached when even the 1x1 shape is over the limit.
  note = "pointer shape " + size_text(*shape) + " too large for the data channel; not sent";
  return std::nullopt;
}

}  // namespace engine
