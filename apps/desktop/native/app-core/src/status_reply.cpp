/*
 * Turns an engine status into the reply given to callers and writes that reply as JSON in two
 * ways. status_reply() picks the fields, status_reply_text() streams them into a string, and
 * status_reply_value() builds an nlohmann value for code that works on the JSON further. The two
 * outputs list their keys separately, so a new field has to be added to status_reply() and to both
 * of them.
 */
#include "app_core/status_reply.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/writer.hpp"

namespace app_core {

using nlohmann::json;

// The status is taken by value so that its strings and lists can be moved into the reply; a caller
// that passes a temporary pays for no copy of them.
EngineStatusReply status_reply(engine::EngineStatus s) {
  EngineStatusReply r;
  r.host_state = std::move(s.host_state);
  r.controller_state = std::move(s.controller_state);
  r.session_id = std::move(s.session_id);
  // The stall time is reduced to a yes or no: having a value at all counts as an interrupted
  // picture, even a value of 0.
  r.viewer = ViewerInfo{s.viewer_created, s.viewer_fullscreen, s.viewer_focused, std::move(s.viewer_scale),
                        s.viewer_picture_stalled_ms.has_value()};
  r.host_monitors = std::move(s.host_monitors);
  r.peer_monitors = std::move(s.peer_monitors);
  r.active_monitor = std::move(s.active_monitor);
  r.quality = std::move(s.quality);
  r.encoder = std::move(s.encoder);
  r.counters = s.counters;
  return r;
}

namespace {

// The engine's own formatter makes the list, which goes in as finished JSON. It is the value of
// the key written just before, so each call must directly follow its key().
void write_monitors(jsonio::JsonWriter& w, const std::vector<engine::MonitorEntry>& monitors) {
  std::string text;
  engine::append_monitors_json(text, monitors);
  w.raw(text);
}

}  // namespace

std::string status_reply_text(const EngineStatusReply& r) {
  jsonio::JsonWriter w;
  w.begin_object()
      .key("host_state").string(r.host_state)
      .key("controller_state").string(r.controller_state)
      .key("session_id").optional_string(r.session_id)
      .key("viewer").begin_object()
      .key("created").boolean(r.viewer.created)
      .key("fullscreen").boolean(r.viewer.fullscreen)
      .key("focused").boolean(r.viewer.focused)
      .key("scale").string(r.viewer.scale)
      .key("picture_interrupted").boolean(r.viewer.picture_interrupted)
      .end_object();
  // The chain of calls breaks off here because write_monitors() needs the writer itself; the outer
  // object stays open until the last end_object() below.
  w.key("host_monitors");
  write_monitors(w, r.host_monitors);
  w.key("peer_monitors");
  write_monitors(w, r.peer_monitors);
  const auto& c = r.counters;
  w.key("active_monitor").optional_string(r.active_monitor)
      .key("quality").string(r.quality)
      .key("encoder").optional_string(r.encoder)
      .key("counters").begin_object()
      .key("input_sent_fast").u64(c.input_sent_fast)
      .key("input_sent_reliable").u64(c.input_sent_reliable)
      .key("input_all_keys_up_sent").u64(c.input_all_keys_up_sent)
      .key("frames_captured").u64(c.frames_captured)
      .key("frames_encoded").u64(c.frames_encoded)
      .key("frames_presented").u64(c.frames_presented)
      .key("keyframes").u64(c.keyframes)
      .key("monitor_switches").u64(c.monitor_switches)
      .key("encoder_rebuilds").u64(c.encoder_rebuilds)
      .end_object()
      .end_object();
  return w.take();
}

namespace {

// A missing value becomes null rather than a missing key, so readers find the same keys in every
// reply. Both branches are json because a string and nullptr share no type.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json monitors_value(const std::vector<engine::MonitorEntry>& monitors) {
  // A default json is null, so without array() a machine with no monitors would give null instead
  // of an empty list.
  json list = json::array();
  for (const auto& m : monitors) {
    // These keys are written by hand, apart from append_monitors_json(), so a new field of
    // MonitorEntry does not appear here by itself.
    list.push_back(json{{"monitor_id", m.monitor_id},
                        {"label", m.label},
                        {"width_px", m.width_px},
                        {"height_px", m.height_px},
                        {"is_primary", m.is_primary},
                        {"desktop_left", m.desktop_left},
                        {"desktop_top", m.desktop_top}});
  }
  return list;
}

json status_reply_value(const EngineStatusReply& r) {
  const auto& c = r.counters;
  // nlohmann::json keeps object keys sorted by default, so a dump of this value starts with
  // active_monitor, not host_state. Compare it with the text form by parsing, not character by
  // character.
  return json{{"host_state", r.host_state},
              {"controller_state", r.controller_state},
              {"session_id", optional_text(r.session_id)},
              {"viewer", json{{"created", r.viewer.created},
                              {"fullscreen", r.viewer.fullscreen},
                              {"focused", r.viewer.focused},
                              {"scale", r.viewer.scale},
                              {"picture_interrupted", r.viewer.picture_interrupted}}},
              {"host_monitors", monitors_value(r.host_monitors)},
              {"peer_monitors", monitors_value(r.peer_monitors)},
              {"active_monitor", optional_text(r.active_monitor)},
              {"quality", r.quality},
              {"encoder", optional_text(r.encoder)},
              {"counters", json{{"input_sent_fast", c.input_sent_fast},
                                {"input_sent_reliable", c.input_sent_reliable},
                                {"input_all_keys_up_sent", c.input_all_keys_up_sent},
                                {"frames_captured", c.frames_captured},
                                {"frames_encoded", c.frames_encoded},
                                {"frames_presented", c.frames_presented},
                                {"keyframes", c.keyframes},
                                {"monitor_switches", c.monitor_switches},
                                {"encoder_rebuilds", c.encoder_rebuilds}}}};
}

}  // namespace app_core
