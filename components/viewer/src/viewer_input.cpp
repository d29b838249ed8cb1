#include "viewer/viewer_input.hpp"

#include <algorithm>

#include "input/scan_codes.hpp"

namespace media {

using protocol::AllKeysUpReason;
using protocol::ButtonState;

ViewerInput::ViewerInput() = default;

namespace {

bool is_mouse_move(const ViewerEvent& e) { return std::holds_alternative<ViewerEvent::MouseMove>(e.value); }

// Losing one of these can leave a key or button held on the host.
bool holds_state(const ViewerEvent& e) {
  return std::holds_alternative<ViewerEvent::Key>(e.value) || std::holds_alternative<ViewerEvent::MouseButton>(e.value) ||
         std::holds_alternative<ViewerEvent::FocusLost>(e.value);
}

}  // namespace

void ViewerInput::push(const ViewerEvent& event) {
  auto q = queue_.lock();
  const std::size_t cap = kQueueCapacity;
  if (q->size == cap) {
    // The oldest mouse move goes first: a later move supersedes it, while a lost key or button event
    // would leave the host's state wrong.
    std::size_t victim = cap;
    for (std::size_t i = 0; i < q->size; ++i) {
      if (is_mouse_move(q->slots[(q->head + i) % cap])) {
        victim = i;
        break;
      }
    }
    dropped_.fetch_add(1);
    if (victim == cap && is_mouse_move(event)) return;
    if (victim == cap) {
      victim = 0;
      if (holds_state(q->slots[q->head])) q->release_pending = true;
    }
    // Close the gap by moving the older events one slot forward.
    for (std::size_t i = victim; i > 0; --i) {
      q->slots[(q->head + i) % cap] = q->slots[(q->head + i - 1) % cap];
    }
    q->head = (q->head + 1) % cap;
    --q->size;
  }
  q->slots[(q->head + q->size) % cap] = event;
  ++q->size;
}

std::vector<ViewerEvent> ViewerInput::drain() {
  std::vector<ViewerEvent> out;
  out.reserve(kQueueCapacity + 1);
  auto q = queue_.lock();
  // Everything that was discarded is older than everything still queued, so the release goes first.
  if (q->release_pending) out.emplace_back(ViewerEvent::FocusLost{AllKeysUpReason::Other});
  for (std::size_t i = 0; i < q->size; ++i) out.push_back(q->slots[(q->head + i) % kQueueCapacity]);
  q->head = 0;
  q->size = 0;
  q->release_pending = false;
  return out;
}

void ViewerInput::set_dest_rect(std::optional<ViewerRect> rect) { *dest_rect_.lock() = rect; }

std::optional<ViewerRect> ViewerInput::dest_rect() { return *dest_rect_.lock(); }

std::uint16_t normalise_position(std::int32_t p, std::int32_t origin, std::int32_t extent) {
  if (extent == 1) return 0x7FFF;
  // 64-bit so that pictures wider than 32768 pixels cannot overflow; the same quotient otherwise.
  const std::int64_t n = (static_cast<std::int64_t>(p) - origin) * 65535 / (static_cast<std::int64_t>(extent) - 1);
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(n, 0, 65535));
}

namespace {

// The destination rectangle when the pointer lies inside a non-empty one.
std::optional<ViewerRect> hit(ViewerInput& input, std::int32_t x, std::int32_t y) {
  const auto rect = input.dest_rect();
  if (!rect || rect->width <= 0 || rect->height <= 0) return std::nullopt;
  const std::int64_t right = static_cast<std::int64_t>(rect->left) + rect->width;
  const std::int64_t bottom = static_cast<std::int64_t>(rect->top) + rect->height;
  if (x < rect->left || x >= right || y < rect->top || y >= bottom) return std::nullopt;
  return rect;
}

void handle_button(ViewerInput& input, const WindowEvent& e, ButtonState state) {
  if (!input.focused()) return;
  if (e.button >= 4 && e.button <= 7) {
    if (state == ButtonState::Up) return;  // a wheel step is one press and release
    ViewerEvent::Wheel w;
    if (e.button == 4) w.delta_v = 120;
    if (e.button == 5) w.delta_v = -120;
    if (e.button == 6) w.delta_h = -120;
    if (e.button == 7) w.delta_h = 120;
    input.push(w);
    return;
  }
  protocol::MouseButton button;
  switch (e.button) {
    case 1: button = protocol::MouseButton::Left; break;
    case 2: button = protocol::MouseButton::Middle; break;
    case 3: button = protocol::MouseButton::Right; break;
    case 8: button = protocol::MouseButton::X1; break;
    case 9: button = protocol::MouseButton::X2; break;
    default: return;
  }
  if (!hit(input, e.x, e.y)) return;
  input.push(ViewerEvent::MouseButton{button, state});
}

void handle_key(ViewerInput& input, const WindowEvent& e, ButtonState state) {
  const auto scan = x_keycode_to_scan_code(e.keycode);
  if (scan && *scan == kScanF11 && state == ButtonState::Down) {
    input.request_toggle();
    return;
  }
  if (!input.focused()) return;
  if (scan) {
    input.push(ViewerEvent::Key{scan->code, scan->extended, state});
    return;
  }
  // A character that no forwarded key produced (an input-method or compose result): send the text.
  if (state == ButtonState::Down) {
    for (char16_t unit : e.text) input.push(ViewerEvent::Char{static_cast<std::uint16_t>(unit)});
  }
}

}  // namespace

void viewer_handle_event(ViewerInput& input, const WindowEvent& e) {
  switch (e.kind) {
    case WindowEvent::Kind::GotFocus: input.set_focused(true); return;
    case WindowEvent::Kind::LostFocus:
      if (input.focused()) {
        input.set_focused(false);
        input.push(ViewerEvent::FocusLost{AllKeysUpReason::FocusLost});
      }
      return;
    case WindowEvent::Kind::KeyDown: handle_key(input, e, ButtonState::Down); return;
    case WindowEvent::Kind::KeyUp: handle_key(input, e, ButtonState::Up); return;
    case WindowEvent::Kind::ButtonDown: handle_button(input, e, ButtonState::Down); return;
    case WindowEvent::Kind::ButtonUp: handle_button(input, e, ButtonState::Up); return;
    case WindowEvent::Kind::PointerMotion: {
      if (!input.focused()) return;
      const auto rect = hit(input, e.x, e.y);
      if (!rect) return;
      input.push(ViewerEvent::MouseMove{normalise_position(e.x, rect->left, rect->width),
                                        normalise_position(e.y, rect->top, rect->height)});
      return;
    }
  }
}

}  // namespace media
