// CursorMessage: the host's pointer position, a new pointer shape, or the news that it is hidden.
//
// Positions are numbered by the host (seq counts up by one per message) and normalised over the
// captured monitor like InputEvent positions. Plain values: copyable, comparable and printable.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace protocol {

// Pointer image layouts: 32-bit colour, 1-bit AND+XOR masks, masked colour (wire values).
// to_string() prints "colour", "monochrome", "masked_colour".
enum class CursorShapeFormat : std::uint8_t { Colour = 0, Monochrome = 1, MaskedColour = 2 };

std::string to_string(CursorShapeFormat format);

struct CursorMessage {
  struct Position {
    std::uint64_t seq = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Position&) const = default;
  };
  struct Shape {
    std::uint32_t id = 0;  // identifier the host assigns to this shape
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    CursorShapeFormat format = CursorShapeFormat::Colour;
    std::vector<std::uint8_t> pixels;  // the image as the capture delivers it for `format`
    bool operator==(const Shape&) const = default;
  };
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };

  // Alternatives in wire index order (0 Position, 1 Shape, 2 Hidden).
  using Value = std::variant<Position, Shape, Hidden>;
  Value value;

  CursorMessage() : value(Hidden{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  CursorMessage(T&& message) : value(std::forward<T>(message)) {}  // NOLINT: implicit from any kind

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const CursorMessage&) const = default;
};

// Diagnostic print; a shape shows its pixel count, not its pixels.
std::string fmt_debug(const CursorMessage& message);

}  // namespace protocol
