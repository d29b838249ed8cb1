// InputRouting: the host's input pump and the controller's numbered outgoing input.
#include "input_routing.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "pipeline_pools.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {

// The limit counts actions, not events: one long text action still becomes several events.
constexpr std::size_t kAgentActionLimit = 512;
constexpr std::size_t kTextPieceUnits = 1024;

}  // namespace

// `fast` and `reliable` hold the last numbers given out and are raised in place before each use,
// so a counter at 0 numbers its first event 1. Pointer moves draw from `fast` and the other kinds
// from `reliable`, matching the two sequences the pump checks separately.
std::vector<ChannelInput> agent_input_events(const std::vector<AgentInputAction>& actions, std::uint64_t& fast,
                                             std::uint64_t& reliable) {
  using protocol::InputEvent;
  std::vector<ChannelInput> out;
  // Keeps the newest actions: with 600 of them `first` is 88, and actions 0 to 87 are skipped.
  // They are skipped before numbering, so the host sees no gap in the reliable stream, which would
  // make it release what is held.
  const std::size_t first = actions.size() > kAgentActionLimit ? actions.size() - kAgentActionLimit : 0;
  for (std::size_t i = first; i < actions.size(); ++i) {
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AgentInputAction::MouseMove>) {
            out.emplace_back(Channel::InputFast, InputEvent::MouseMove{++fast, a.x, a.y});
          } else if constexpr (std::is_same_v<T, AgentInputAction::MouseButton>) {
            out.emplace_back(Channel::InputReliable, InputEvent::MouseButton{++reliable, a.button, a.state});
          } else if constexpr (std::is_same_v<T, AgentInputAction::Wheel>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Wheel{++reliable, a.delta_v, a.delta_h});
          } else if constexpr (std::is_same_v<T, AgentInputAction::Key>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Key{++reliable, a.scan_code, a.extended, a.state});
          } else {
            // The host refuses text events over 1024 units; a piece never ends between the two halves
            // of a surrogate pair, which would turn the character into two replacement characters.
            const std::u16string units = base::utf16_from_string(a.text);
            // Empty text yields no event and uses no number.
            for (std::size_t at = 0; at < units.size();) {
              std::size_t n = std::min(kTextPieceUnits, units.size() - at);
              const char16_t last = units[at + n - 1];
              // Takes one unit less when the piece would end on a high surrogate with more text
              // behind it: for 1500 units with a high surrogate at index 1023, the pieces are 1023
              // and 477 units. `n > 1` guarantees that `at` still advances, and a high surrogate
              // that ends the whole text stays in its piece.
              if (n > 1 && at + n < units.size() && last >= 0xD800 && last <= 0xDBFF) --n;
              out.emplace_back(Channel::InputReliable,
                               InputEvent::Text{++reliable, base::string_from_utf16(std::u16string_view(units).substr(at, n))});
              at += n;
            }
          }
        },
        actions[i].value);
  }
  return out;
}

// Leaves `send_sink_` null, which is how the monitor methods below know that there is no injector
// to map.
void InputRouting::install_recording_pump() {
  pump_ = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<RecordingSink>());
  ctx_.observer.set_input_pump(pump_);
}

// The first call settles the choice for this object: a recording pump installed after a failure
// also counts as the pump, so later calls do not try the back end again.
void InputRouting::ensure_pump() {
  if (pump_) return;
  if (!ctx_.config.inject_input) {
    install_recording_pump();
    return;
  }
  EnginePlatform& platform = *ctx_.platform;
  // Used when no primary monitor with a size is found. `mapped` then stays empty, so the next
  // follow_monitor() maps the injector whatever id it is given.
  media::MonitorRect rect{0, 0, 1920, 1080};
  std::optional<std::string> mapped;
  if (auto primary = find_primary_monitor(platform); primary && primary->width_px > 0 && primary->height_px > 0) {
    rect = media::MonitorRect{primary->desktop_left, primary->desktop_top, static_cast<std::int32_t>(primary->width_px),
                              static_cast<std::int32_t>(primary->height_px)};
    mapped = primary->monitor_id;
  }
  auto backend = platform.open_input_backend();
  if (!backend.ok()) {
    base::diag(kEngine, "InputInjector init failed: " + backend.error().message + "; recording instead");
    install_recording_pump();
    return;
  }
  auto sink = media::InputInjector::create(std::move(backend).value(), rect);
  if (!sink.ok()) {
    base::diag(kEngine, "InputInjector init failed: " + sink.error().to_string() + "; recording instead");
    install_recording_pump();
    return;
  }
  // The injector is shared between the pump's adapter and this class, so the monitor can be
  // changed here by taking "send sink" alone, without "input pump".
  send_sink_ = std::make_shared<base::Guarded<media::InputInjector>>("send sink", std::move(sink).value());
  mapped_monitor_ = std::move(mapped);
  pump_ = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<SendSinkAdapter>(send_sink_));
  ctx_.observer.set_input_pump(pump_);
}

// The id is remembered even when no monitor has it now. follow_monitor() then does not repeat the
// lookup for the same id, but a later layout change does.
void InputRouting::set_monitor(const std::string& monitor_id) {
  if (!send_sink_) return;
  mapped_monitor_ = monitor_id;
  map_onto(monitor_id);
}

void InputRouting::follow_monitor(const std::string& monitor_id) {
  if (send_sink_ && mapped_monitor_ != monitor_id) set_monitor(monitor_id);
}

bool InputRouting::map_onto(const std::string& monitor_id) {
  for (const auto& m : enumerate_monitors(*ctx_.platform)) {
    if (m.monitor_id != monitor_id) continue;
    // A monitor without an area counts as found but leaves the injector's mapping as it was, since
    // coordinates cannot be scaled onto it.
    if (m.width_px < 1 || m.height_px < 1) return true;
    auto r = send_sink_->lock()->set_monitor(media::MonitorRect{m.desktop_left, m.desktop_top,
                                                                static_cast<std::int32_t>(m.width_px),
                                                                static_cast<std::int32_t>(m.height_px)});
    if (!r.ok()) base::diag(kEngine, "set_monitor_rect: " + r.error().to_string());
    return true;
  }
  return false;
}

void InputRouting::refresh_display_metrics(bool layout_changed) {
  if (!send_sink_) return;
  // After a change of the layout the monitor is looked up again: it may have moved on the desktop.
  if (layout_changed && mapped_monitor_ && map_onto(*mapped_monitor_)) return;
  // Reached when the layout did not change, when no monitor was ever asked for, or when the
  // remembered one is no longer listed.
  if (auto r = send_sink_->lock()->set_monitor_info(); !r.ok()) {
    base::diag(kEngine, "refresh_display_metrics: " + r.error().to_string());
  }
}

// The pump stays installed after the release and serves the next session, which is why
// reset_sequences() exists.
void InputRouting::release_held() {
  if (pump_) pump_->lock()->release_all(protocol::AllKeysUpReason::SessionEnding);
}

void InputRouting::reset_sequences() {
  if (pump_) pump_->lock()->reset_sequences();
}

// The notice needs errors that are new since the previous call, not just a total above zero. If
// the total goes from 3 to 5 two seconds after a notice, nothing is emitted, and those two errors
// cause no notice later either; a sixth error after the 5 s does.
void InputRouting::handle_diagnostics(base::Instant now) {
  const InputStat input = stats();
  if (ctx_.host_is(node::HostStateKind::Connected) && input.inject_errors > last_inject_errors_ &&
      (!last_uipi_notice_ || now - *last_uipi_notice_ >= 5s)) {
    // "uipi_blocked" is the error code the page and its clients know this notice by: it stays.
    ctx_.emit_error("uipi_blocked", "The host machine is not accepting remote input (its X server refused the injected events).",
                    "Check that the host's X server offers the XTEST extension and is still running. Input resumes "
                    "automatically once the host accepts it again.");
    last_uipi_notice_ = now;
  }
  // Updated on every call, whether or not a notice went out, so the comparison covers just the
  // time since the last call.
  last_inject_errors_ = input.inject_errors;
  ctx_.diag->set_input(input);
}

// A failed send is logged and the remaining events still go out. The failed event's number is
// already used up, so on the reliable channel the host meets a gap at the next event and releases
// what is held.
void InputRouting::send_all(std::vector<ChannelInput> events, const char* what) {
  for (auto& [channel, event] : events) {
    // Must look at the event before the send below moves it away. It counts attempts, including
    // sends that fail.
    if (event.get_if<protocol::InputEvent::AllKeysUp>()) ++all_keys_up_sent_;
    if (auto r = ctx_.send(channel, ControlMessage::Input{std::move(event)}); !r.ok()) {
      base::diag(kEngine, std::string(what) + " input send: " + r.error().message);
    }
  }
}

// Shares both counters with forward_viewer_input(), so the host sees one continuous numbering
// whichever source an event came from.
void InputRouting::handle_agent_input(const std::vector<AgentInputAction>& actions) {
  send_all(agent_input_events(actions, fast_seq_, reliable_seq_), "agent");
}

void InputRouting::forward_viewer_input(ViewerShared& viewer) {
  // Published before the early return, so the dropped count stays current even when nothing is
  // waiting.
  ctx_.diag->set_viewer_input_dropped(viewer.input_dropped());
  const auto events = viewer.drain_input();
  if (events.empty()) return;
  send_all(translate_viewer_events(events, fast_seq_, reliable_seq_), "viewer");
}

// The last number given out on a channel is also the count of events numbered there, because
// numbering starts at 1 and has no holes; events whose send failed are included.
void InputRouting::add_counters(EngineCounters& c) const {
  c.input_sent_fast = fast_seq_;
  c.input_sent_reliable = reliable_seq_;
  c.input_all_keys_up_sent = all_keys_up_sent_;
}

}  // namespace engine
