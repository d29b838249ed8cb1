// InputEvent: one keyboard, mouse, wheel or text input that the controller sends for the host to inject.
//
// Pointer coordinates are absolute and normalised to the host's captured monitor (0 = left/top edge,
// 65535 = right/bottom edge). Every kind but AllKeysUp carries the sender's sequence number: mouse
// moves ("input-fast") and all other events ("input-reliable") are numbered by two separate counters.
// Plain values: copyable, comparable and printable; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace protocol {

// Wire indices in declaration order. to_string() prints "Left", "Right", "Middle", "X1", "X2".
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

// State of a key or mouse button. to_string() prints "down" / "up".
enum class ButtonState : std::uint8_t { Down = 0, Up = 1 };

// Why every held key and button is to be released. to_string() prints "focus_lost", "other",
// "session_ending".
enum class AllKeysUpReason : std::uint8_t {
  FocusLost = 0,      // the controller's viewer window lost the keyboard focus
  Other = 1,          // not sent by this system's controller; handled like the others
  SessionEnding = 2,  // the controller is ending the session (sent just before its Goodbye)
};

std::string to_string(MouseButton button);
std::string to_string(ButtonState state);
std::string to_string(AllKeysUpReason reason);

struct InputEvent {
  struct MouseMove {
    std::uint64_t seq = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    std::uint64_t seq = 0;
    protocol::MouseButton button = protocol::MouseButton::Left;
    ButtonState state = ButtonState::Down;
    bool operator==(const MouseButton&) const = default;
  };
  struct Wheel {
    std::uint64_t seq = 0;
    std::int32_t delta_v = 0;  // vertical, 120 per notch, positive scrolls up
    std::int32_t delta_h = 0;  // horizontal
    bool operator==(const Wheel&) const = default;
  };
  struct Key {
    std::uint64_t seq = 0;
    std::uint16_t scan_code = 0;  // hardware (set 1) scan code, not a virtual key
    bool extended = false;        // the key carries the extended-key flag
    ButtonState state = ButtonState::Down;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::uint64_t seq = 0;
    std::string text;  // UTF-8
    bool operator==(const Text&) const = default;
  };
  struct AllKeysUp {
    AllKeysUpReason reason = AllKeysUpReason::FocusLost;
    bool operator==(const AllKeysUp&) const = default;
  };

  // Alternatives in wire index order (0 MouseMove .. 5 AllKeysUp).
  using Value = std::variant<MouseMove, MouseButton, Wheel, Key, Text, AllKeysUp>;
  Value value;

  InputEvent() : value(MouseMove{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  InputEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit from any kind

  // The sequence number, or 0 for AllKeysUp.
  std::uint64_t seq() const;
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const InputEvent&) const = default;
};

// Diagnostic print. A Text event shows only its length, never the typed text.
std::string fmt_debug(const InputEvent& event);

}  // namespace protocol
