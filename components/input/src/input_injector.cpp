/*
 * Turns controller events into batches of input records and hands them to the backend. Setting a
 * monitor clips it to the backend's desktop, and pointer positions are then scaled onto that
 * clipped rectangle. Button and key events pass through the held state, which drops repeated
 * presses and unmatched releases, and a bulk release builds its batch from the same state. Each
 * batch goes out through send(), which turns an incomplete insertion into a PartialSend error.
 * Held entries are added before a press is sent but removed only after its release went in, so a
 * failure leaves them to be released later.
 */
#include "input/input_injector.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "jsonio/utf8.hpp"

namespace media {

using protocol::AllKeysUpReason;
using protocol::ButtonState;
using protocol::InputEvent;

// A PartialSend with 1 of 3 records in reads "injected 1/3 events", followed by ": " and the
// failure only when the backend gave one.
std::string InputError::to_string() const {
  switch (kind) {
    case InputErrorKind::PartialSend:
      return "injected " + std::to_string(inserted) + "/" + std::to_string(requested) + " events" +
             (failure.empty() ? std::string() : ": " + failure);
    case InputErrorKind::MonitorOffDesktop:
      return "monitor rectangle at (" + std::to_string(x) + "," + std::to_string(y) +
             ") does not intersect the virtual desktop";
    case InputErrorKind::MetricsUnavailable: return "screen geometry unavailable (the display gave no root window size)";
    case InputErrorKind::Other: return "input injection failed: " + text;
  }
  // Reached only by a kind outside the enumerators; the switch returns for each named one.
  return text;
}

// A move to 100,200 gives "mouse flags 0x1 data 0 at 100,200". The character flag is tested before
// the scan code is printed, because a character record leaves scan at 0.
std::string describe(const InputRecord& r) {
  char buf[96];
  if (r.type == InputRecordType::Mouse) {
    std::snprintf(buf, sizeof buf, "mouse flags 0x%X data %d at %d,%d", r.mouse_flags, r.mouse_data, r.x, r.y);
  } else if (r.key_flags & kKeyCharacter) {
    std::snprintf(buf, sizeof buf, "key character U+%04X", static_cast<unsigned>(r.character));
  } else {
    std::snprintf(buf, sizeof buf, "key scan 0x%X flags 0x%X", r.scan, r.key_flags);
  }
  return buf;
}

namespace {

// Clips `monitor` to the backend's current desktop.
InputResult<std::pair<MonitorRect, VirtualDesktop>> map_monitor(InputBackend& backend, MonitorRect monitor) {
  // Read anew on each call, which is how set_monitor_info() notices a changed desktop size.
  const VirtualDesktop v = backend.virtual_desktop();
  if (v.width <= 0 || v.height <= 0) {
    InputError e;
    e.kind = InputErrorKind::MetricsUnavailable;
    e.x = v.x;
    e.y = v.y;
    e.width = v.width;
    e.height = v.height;
    return e;
  }
  // The edges are computed in 64 bits because origin plus size can exceed int32. On a 1920 wide
  // desktop at 0, a 1920 wide monitor at x 1000 gets left 1000 and right 1920, so 920 pixels
  // remain.
  const std::int64_t left = std::max<std::int64_t>(monitor.x, v.x);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, v.y);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(v.x) + v.width,
                                                    static_cast<std::int64_t>(monitor.x) + monitor.width);
  const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(v.y) + v.height,
                                                     static_cast<std::int64_t>(monitor.y) + monitor.height);
  // A monitor that only touches the desktop's edge has no overlap and is refused too. This also
  // keeps both extents at 1 or more, which the clamp in pixel_axis() needs for a valid range.
  if (right - left <= 0 || bottom - top <= 0) {
    InputError e;
    e.kind = InputErrorKind::MonitorOffDesktop;
    e.x = monitor.x;
    e.y = monitor.y;
    return e;
  }
  return std::pair{MonitorRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                               static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)},
                   v};
}

// The desktop pixel of position `n` (0..65535 over the monitor's extent); 65535 is the last pixel.
std::int32_t pixel_axis(std::uint16_t n, std::int32_t origin, std::int32_t extent) {
  // With extent 1920, n = 0 gives 0, 32767 gives 960, and 65535 gives 1920, which the clamp brings
  // back to 1919. The product needs 64 bits once the extent reaches 32768.
  const std::int64_t p = std::clamp<std::int64_t>(((static_cast<std::int64_t>(n) + 1) * extent) >> 16, 0, extent - 1);
  return static_cast<std::int32_t>(origin + p);
}

// X1 and X2 share the same down and up flags, so mouse_data is what tells them apart; for the
// other buttons it stays 0.
InputRecord button_record(protocol::MouseButton button, ButtonState state) {
  InputRecord r;
  const bool down = state == ButtonState::Down;
  switch (button) {
    case protocol::MouseButton::Left: r.mouse_flags = down ? kMouseLeftDown : kMouseLeftUp; break;
    case protocol::MouseButton::Right: r.mouse_flags = down ? kMouseRightDown : kMouseRightUp; break;
    case protocol::MouseButton::Middle: r.mouse_flags = down ? kMouseMiddleDown : kMouseMiddleUp; break;
    case protocol::MouseButton::X1:
      r.mouse_flags = down ? kMouseXDown : kMouseXUp;
      r.mouse_data = kXButton1;
      break;
    case protocol::MouseButton::X2:
      r.mouse_flags = down ? kMouseXDown : kMouseXUp;
      r.mouse_data = kXButton2;
      break;
  }
  return r;
}

// The scan code flag is always set; releasing an extended key gives 0x8 | 0x1 | 0x2 = 0xB.
InputRecord key_record(std::uint16_t scan, bool extended, ButtonState state) {
  InputRecord r;
  r.type = InputRecordType::Keyboard;
  r.scan = scan;
  r.key_flags = kKeyScanCode | (extended ? kKeyExtended : 0) | (state == ButtonState::Up ? kKeyUp : 0);
  return r;
}

// The enumerator's value is the slot in held_buttons_, and release_all_inputs() casts the slot
// back to a button. The values must therefore stay within 0..4.
std::size_t button_index(protocol::MouseButton b) { return static_cast<std::size_t>(b); }

}  // namespace

InputResult<InputInjector> InputInjector::create(std::unique_ptr<InputBackend> backend, MonitorRect monitor) {
  if (!backend) return InputError::other("no input backend");
  auto mapped = map_monitor(*backend, monitor);
  // The backend is moved into the injector only after mapping succeeded; on an error it is
  // destroyed with this call's argument.
  if (!mapped.ok()) return std::move(mapped).error();
  return InputInjector(std::move(backend), mapped->first, mapped->second);
}

InputResult<void> InputInjector::set_monitor(MonitorRect monitor) {
  auto mapped = map_monitor(*backend_, monitor);
  if (!mapped.ok()) return std::move(mapped).error();
  monitor_ = mapped->first;
  desktop_ = mapped->second;
  return {};
}

// monitor_ is already clipped, so this can shrink it but not grow it back: after the desktop went
// from 1920 to 1280 wide and back, a full-width monitor stays 1280 until set_monitor() gets the
// full rectangle.
InputResult<void> InputInjector::set_monitor_info() { return set_monitor(monitor_); }

std::pair<std::int32_t, std::int32_t> InputInjector::map_pointer(std::uint16_t x, std::uint16_t y) const {
  return {pixel_axis(x, monitor_.x, monitor_.width), pixel_axis(y, monitor_.y, monitor_.height)};
}

InputResult<void> InputInjector::send(std::span<const InputRecord> records) {
  const BatchOutcome r = backend_->send_batch(records);
  // Both the flag and the count must agree that the whole batch went in.
  if (!r.is_short && r.inserted >= records.size()) return {};
  InputError e;
  e.kind = InputErrorKind::PartialSend;
  e.failure = r.failure;
  e.inserted = r.inserted;
  e.requested = static_cast<std::uint32_t>(records.size());
  return e;
}

std::uint64_t InputInjector::held_count() const {
  return held_keys_.size() + static_cast<std::uint64_t>(std::count(held_buttons_.begin(), held_buttons_.end(), true));
}

// The batch's outcome is dropped here; after a failed send held_count() stays above 0. Use
// release_all_with() to see the result.
InputResult<void> InputInjector::release_all() {
  release_all_inputs(*this, AllKeysUpReason::SessionEnding);
  return {};
}

ReleaseOutcome InputInjector::release_all_with(AllKeysUpReason reason) { return release_all_inputs(*this, reason); }

ReleaseOutcome release_all_inputs(InputInjector& sink, AllKeysUpReason reason) {
  std::vector<InputRecord> batch;
  // The counts tell what the batch held, also when sending it fails.
  ReleaseOutcome out{{}, 0, 0, reason};
  for (std::size_t i = 0; i < sink.held_buttons_.size(); ++i) {
    if (!sink.held_buttons_[i]) continue;
    batch.push_back(button_record(static_cast<protocol::MouseButton>(i), ButtonState::Up));
    ++out.buttons_released;
  }
  for (const auto& [scan, extended] : sink.held_keys_) {
    batch.push_back(key_record(scan, extended, ButtonState::Up));
    ++out.keys_released;
  }
  // With nothing held the backend is not called and the result is success.
  if (batch.empty()) return out;
  out.result = sink.send(batch);
  // After a partial send it all stays held, so the next call repeats the whole batch, including
  // releases that already went in.
  if (out.result.ok()) {
    sink.held_buttons_.fill(false);
    sink.held_keys_.clear();
  }
  return out;
}

// The first matching kind handles the event. Events with nothing to send, such as a second press
// of a held key, return success without calling the backend.
InputResult<void> inject_input_event(InputInjector& sink, const InputEvent& event) {
  if (const auto* m = event.get_if<InputEvent::MouseMove>()) {
    InputRecord r;
    std::tie(r.x, r.y) = sink.map_pointer(m->x, m->y);
    r.mouse_flags = kMouseMove;
    return sink.send({&r, 1});
  }
  if (const auto* b = event.get_if<InputEvent::MouseButton>()) {
    // A reference into the sink, so the assignments below change its held state directly.
    bool& held = sink.held_buttons_[button_index(b->button)];
    const InputRecord r = button_record(b->button, b->state);
    if (b->state == ButtonState::Down) {
      if (held) return {};
      held = true;  // recorded before it is sent: a failed send still gets its release later
      return sink.send({&r, 1});
    }
    if (!held) return {};
    ORV_TRY(sink.send({&r, 1}));
    // Cleared only once the release went in; otherwise the button stays held for a later attempt.
    held = false;
    return {};
  }
  if (const auto* w = event.get_if<InputEvent::Wheel>()) {
    std::vector<InputRecord> batch;
    // An axis with delta 0 gets no record; when both moved, vertical and horizontal go in one
    // batch, vertical first.
    if (w->delta_v != 0) batch.push_back(InputRecord{.mouse_data = w->delta_v, .mouse_flags = kMouseWheel});
    if (w->delta_h != 0) batch.push_back(InputRecord{.mouse_data = w->delta_h, .mouse_flags = kMouseHWheel});
    if (batch.empty()) return {};
    return sink.send(batch);
  }
  if (const auto* k = event.get_if<InputEvent::Key>()) {
    // The extended flag is part of the identity: 0x45 is Num Lock and extended 0x45 is Pause, and
    // each is held on its own.
    const std::pair key{k->scan_code, k->extended};
    const InputRecord r = key_record(k->scan_code, k->extended, k->state);
    if (k->state == ButtonState::Down) {
      if (sink.held_keys_.contains(key)) return {};  // auto-repeat stays on the controller
      // Inserted before sending, as for buttons, so that a press whose send failed is still
      // released later.
      sink.held_keys_.insert(key);
      return sink.send({&r, 1});
    }
    if (!sink.held_keys_.contains(key)) return {};
    ORV_TRY(sink.send({&r, 1}));
    sink.held_keys_.erase(key);
    return {};
  }
  if (const auto* t = event.get_if<InputEvent::Text>()) {
    // Invalid UTF-8 becomes U+FFFD, so that no malformed sequence reaches the desktop. The reading
    // stops at the limit: a text past it sends nothing, however long it is.
    std::vector<InputRecord> batch;
    std::size_t units = 0;
    // No step in the loop header: next_scalar() moves `at` past what it read.
    for (std::size_t at = 0; at < t->text.size();) {
      InputRecord r;
      r.type = InputRecordType::Keyboard;
      r.character = utf8::next_scalar(t->text, at);
      r.key_flags = kKeyCharacter;
      // A character from U+10000 up counts as 2, so 512 of them fit and the 513th makes 1026 and
      // is refused. Nothing was sent by then, as the batch goes out only after the loop.
      units += r.character >= 0x10000 ? 2 : 1;
      if (units > kMaxTextUnits) {
        return InputError::other("text event exceeds " + std::to_string(kMaxTextUnits) + " utf-16 units");
      }
      batch.push_back(r);
    }
    if (batch.empty()) return {};
    return sink.send(batch);
  }
  if (const auto* a = event.get_if<InputEvent::AllKeysUp>()) {
    // Success is returned whatever the batch's outcome; keys and buttons that could not be
    // released remain held.
    release_all_inputs(sink, a->reason);
    return {};
  }
  return {};
}

}  // namespace media
