// InputInjector: replays the controller's input events into the host's desktop for one captured
// monitor, keeping track of the keys and buttons it pressed so that it never presses one twice, never
// releases one it did not press, and can release everything in one batch.
//
// Used by one thread at a time (the engine keeps it under its lock "send sink").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "input/input_record.hpp"
#include "protocol/input_event.hpp"

namespace media {

enum class InputErrorKind : std::uint8_t { PartialSend, MonitorOffDesktop, MetricsUnavailable, Other };

struct InputError {
  InputErrorKind kind = InputErrorKind::Other;
  std::string failure;                      // PartialSend: why the backend stopped, when it said
  std::uint32_t inserted = 0;               // PartialSend
  std::uint32_t requested = 0;              // PartialSend
  std::int32_t x = 0, y = 0;                // MonitorOffDesktop: the requested monitor origin; MetricsUnavailable too
  std::int32_t width = 0, height = 0;       // MetricsUnavailable
  std::string text;                         // Other

  static InputError other(std::string text) {
    InputError e;
    e.text = std::move(text);
    return e;
  }
  // to_string(): the fixed display text of the kind.
  std::string to_string() const;
  bool operator==(const InputError&) const = default;
};

template <class T>
using InputResult = base::Result<T, InputError>;

struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The result of releasing everything: the batch's outcome, what the batch held, the reason given.
struct ReleaseOutcome {
  InputResult<void> result;
  std::uint32_t buttons_released = 0;
  std::uint32_t keys_released = 0;
  protocol::AllKeysUpReason reason = protocol::AllKeysUpReason::SessionEnding;
};
using ReleaseReport = ReleaseOutcome;

// The longest text event, in UTF-16 units as controllers count it: a character outside the basic
// plane counts twice.
inline constexpr std::size_t kMaxTextUnits = 1024;

class InputInjector {
 public:
  // create() (the sink's "new") maps `monitor` over the backend's virtual desktop. Errors:
  // MetricsUnavailable, MonitorOffDesktop.
  static InputResult<InputInjector> create(std::unique_ptr<InputBackend> backend, MonitorRect monitor);

  // set_monitor() re-maps onto another monitor; on failure the old mapping stays. Held state is kept.
  InputResult<void> set_monitor(MonitorRect monitor);
  // set_monitor_info() re-applies the current (clipped) monitor against fresh desktop metrics.
  InputResult<void> set_monitor_info();

  // release_all() releases with reason SessionEnding and never fails.
  InputResult<void> release_all();
  ReleaseOutcome release_all_with(protocol::AllKeysUpReason reason);
  std::uint64_t held_count() const;

  MonitorRect monitor() const { return monitor_; }
  VirtualDesktop virtual_desktop() const { return desktop_; }

  // map_pointer() gives the desktop pixel of a position normalised to 0..65535 over the monitor.
  std::pair<std::int32_t, std::int32_t> map_pointer(std::uint16_t x, std::uint16_t y) const;

 private:
  friend InputResult<void> inject_input_event(InputInjector& sink, const protocol::InputEvent& event);
  friend ReleaseOutcome release_all_inputs(InputInjector& sink, protocol::AllKeysUpReason reason);
  InputInjector(std::unique_ptr<InputBackend> backend, MonitorRect monitor, VirtualDesktop desktop)
      : backend_(std::move(backend)), monitor_(monitor), desktop_(desktop) {}
  InputResult<void> send(std::span<const InputRecord> records);

  std::unique_ptr<InputBackend> backend_;
  MonitorRect monitor_;    // clipped to the desktop
  VirtualDesktop desktop_;  // when the monitor was last set
  std::set<std::pair<std::uint16_t, bool>> held_keys_;  // (scan code, extended), down sent and up not yet
  std::array<bool, 5> held_buttons_{};                  // left, right, middle, x1, x2
};

// inject_input_event() replays one event (see the rules in the source).
InputResult<void> inject_input_event(InputInjector& sink, const protocol::InputEvent& event);
// release_all_inputs() sends one batch releasing every held button (left, right, middle, x1, x2),
// then every held key (ascending scan code, non-extended first); forgets them only when all went in.
ReleaseOutcome release_all_inputs(InputInjector& sink, protocol::AllKeysUpReason reason);

}  // namespace media
