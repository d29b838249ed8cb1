// Viewer input capture: what the viewer window's keyboard, mouse, wheel and focus events become, and
// the queue that carries them from the window's thread to the engine thread.
//
// The window's thread (the controller's "present" thread) feeds window events to
// viewer_handle_event(); the engine thread drains the queue and reads the flags and counters. The
// queue is behind the lock "viewer queue", the destination rectangle behind "viewer dest rect"; a
// poisoned lock stops the thread that meets it with a message naming the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/named_mutex.hpp"
#include "protocol/input_event.hpp"

namespace media {

struct ViewerEvent {
  struct MouseMove {
    std::uint16_t x = 0;  // normalised over the destination rectangle: 0 first column, 65535 last
    std::uint16_t y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    protocol::MouseButton button = protocol::MouseButton::Left;
    protocol::ButtonState state = protocol::ButtonState::Down;
    bool operator==(const MouseButton&) const = default;
  };
  struct Wheel {
    std::int32_t delta_v = 0;  // 120 per notch, positive away from the user
    std::int32_t delta_h = 0;  // positive to the right
    bool operator==(const Wheel&) const = default;
  };
  struct Key {
    std::uint16_t scan_code = 0;  // set-1
    bool extended = false;
    protocol::ButtonState state = protocol::ButtonState::Down;
    bool operator==(const Key&) const = default;
  };
  struct Char {
    std::uint16_t unit = 0;  // one UTF-16 code unit of a character no forwarded key produced
    bool operator==(const Char&) const = default;
  };
  // Release everything held on the host. Reason FocusLost: the window lost the keyboard focus.
  // Reason Other: the queue had to discard a key or button event, so a release may be missing.
  struct FocusLost {
    protocol::AllKeysUpReason reason = protocol::AllKeysUpReason::FocusLost;
    bool operator==(const FocusLost&) const = default;
  };

  using Value = std::variant<MouseMove, MouseButton, Wheel, Key, Char, FocusLost>;
  Value value;

  ViewerEvent() : value(MouseMove{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  ViewerEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit from any kind
  bool operator==(const ViewerEvent&) const = default;
};

// The destination rectangle in client pixels: where the picture is drawn.
struct ViewerRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ViewerRect&) const = default;
};

class ViewerInput {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  ViewerInput();
  ViewerInput(const ViewerInput&) = delete;
  ViewerInput& operator=(const ViewerInput&) = delete;

  // push() appends an event without allocating. At capacity one event is discarded and counted: the
  // oldest mouse move when there is one; else the new event when it is a mouse move; else the oldest
  // event, and when that was a key, button or release event the next drain() starts with
  // FocusLost{Other}, so no key or button stays held on the host.
  void push(const ViewerEvent& event);
  // drain() returns every queued event, oldest first, and empties the queue.
  std::vector<ViewerEvent> drain();

  std::uint64_t dropped_count() const { return dropped_.load(); }
  std::uint64_t dropped() const { return dropped_count(); }

  bool focused() const { return focused_.load(); }
  void set_focused(bool focused) { focused_.store(focused); }  // window thread
  bool fullscreen() const { return fullscreen_.load(); }
  void set_fullscreen(bool fullscreen) { fullscreen_.store(fullscreen); }

  // set_dest_rect(): nothing means no picture is shown and pointer positions are ignored.
  void set_dest_rect(std::optional<ViewerRect> rect);
  std::optional<ViewerRect> dest_rect();

  // Full-screen toggle requests: F11 and the engine's toggle command add one; the present thread takes
  // them all at once and toggles when the old count was not 0.
  void request_toggle() { toggles_.fetch_add(1); }
  std::uint64_t take_toggle_requests() { return toggles_.exchange(0); }
  std::uint64_t pending_toggle_requests() const { return toggles_.load(); }

 private:
  struct Ring {
    std::array<ViewerEvent, kQueueCapacity> slots;
    std::size_t head = 0;
    std::size_t size = 0;
    bool release_pending = false;  // a key or button event was discarded since the last drain
  };
  std::atomic<std::uint64_t> toggles_{0};
  base::Guarded<Ring> queue_{"viewer queue"};
  std::atomic<std::uint64_t> dropped_{0};
  base::Guarded<std::optional<ViewerRect>> dest_rect_{"viewer dest rect"};
  std::atomic<bool> fullscreen_{false};
  std::atomic<bool> focused_{false};
};

// A window event as the viewer window's thread reads it, free of the window system's types.
struct WindowEvent {
  enum class Kind : std::uint8_t { GotFocus, LostFocus, KeyDown, KeyUp, ButtonDown, ButtonUp, PointerMotion };
  Kind kind = Kind::PointerMotion;
  std::uint32_t keycode = 0;  // X keycode; 0 for an input-method or compose result
  std::uint32_t button = 0;   // X button: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 left/right, 8/9 x1/x2
  std::int32_t x = 0;         // pointer position in client pixels
  std::int32_t y = 0;
  std::u16string_view text;   // KeyPress: what the key typed, as UTF-16 (the caller's buffer)
};

// normalise_position(): (p - origin) * 65535 / (extent - 1) rounded toward zero and clamped to
// 0..65535; 32767 when the extent is 1.
std::uint16_t normalise_position(std::int32_t p, std::int32_t origin, std::int32_t extent);

// viewer_handle_event() turns one window event into queued viewer events:
//  - focus in/out set and clear the focused flag; losing it queues one FocusLost{FocusLost};
//  - F11 (scan code 0x57) down adds a toggle request whatever the focus and is not queued; its up is;
//  - other keys with a scan code queue Key events while focused (repeats too);
//  - a key press without a scan code queues its text as Char units while focused;
//  - motion and buttons 1-3, 8, 9 queue while focused and inside a non-empty destination rectangle;
//  - buttons 4-7 pressed queue Wheel events of 120 while focused.
void viewer_handle_event(ViewerInput& input, const WindowEvent& event);

}  // namespace media
