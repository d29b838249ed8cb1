// The status snapshot's and the diagnostics snapshot's JSON forms, and the monitor record's.
#include "engine/engine_status.hpp"

#include "engine/metrics_snapshot.hpp"
#include "engine/monitor_entry.hpp"
#include "json_text.hpp"

namespace engine {

// For a 1920x1080 monitor to the left of the desktop's origin, the part after the identifier reads
// "(1920x1080 @-1920,0)".
std::string local_monitor_label(const MonitorEntry& e) {
  return e.monitor_id + " (" + std::to_string(e.width_px) + "x" + std::to_string(e.height_px) + " @" +
         std::to_string(e.desktop_left) + "," + std::to_string(e.desktop_top) + ")";
}

// Writes straight onto the end of `out`, which lets callers place the object inside an array or
// after a key.
void append_monitor_json(std::string& out, const MonitorEntry& entry) {
  json::Object o(out);
  o.text("monitor_id", entry.monitor_id);
  o.text("label", entry.label);
  o.u64("width_px", entry.width_px);
  o.u64("height_px", entry.height_px);
  o.boolean("is_primary", entry.is_primary);
  o.i64("desktop_left", entry.desktop_left);
  o.i64("desktop_top", entry.desktop_top);
  o.close();
}

// The comma goes before each entry but the first, so an empty list gives "[]" and there is no
// trailing comma.
void append_monitors_json(std::string& out, const std::vector<MonitorEntry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    append_monitor_json(out, entries[i]);
  }
  out += ']';
}

// The order of members here is the status form's own. The diagnostics snapshot needs them sorted
// by name and therefore writes the same figures itself.
void append_input_stat_json(std::string& out, const InputStat& s) {
  json::Object o(out);
  o.u64("applied", s.applied);
  o.u64("suppressed", s.suppressed);
  o.u64("gaps", s.gaps);
  o.u64("all_keys_up", s.all_keys_up);
  o.u64("held", s.held);
  o.u64("inject_errors", s.inject_errors);
  o.close();
}

// Writes its own key but no comma before it: the caller must put one there when another member
// precedes it.
void append_counters_field(std::string& out, const EngineCounters& c) {
  out += "\"counters\":";
  json::Object o(out);
  o.u64("input_sent_fast", c.input_sent_fast);
  o.u64("input_sent_reliable", c.input_sent_reliable);
  o.u64("input_all_keys_up_sent", c.input_all_keys_up_sent);
  o.u64("frames_captured", c.frames_captured);
  o.u64("frames_encoded", c.frames_encoded);
  o.u64("frames_presented", c.frames_presented);
  o.u64("keyframes", c.keyframes);
  o.u64("monitor_switches", c.monitor_switches);
  o.u64("encoder_rebuilds", c.encoder_rebuilds);
  o.close();
}

void append_input_field(std::string& out, const InputStat& input) {
  out += "\"input\":";
  append_input_stat_json(out, input);
}

std::string status_json(const EngineStatus& s) {
  std::string out;
  // Only spares reallocations; a longer text still grows the string.
  out.reserve(1024);
  json::Object o(out);
  o.text("device_id", s.device_id);
  o.text("host_state", s.host_state);
  o.text("controller_state", s.controller_state);
  o.opt_text("session_id", s.session_id);
  o.boolean("viewer_created", s.viewer_created);
  o.u64("viewer_hwnd", s.viewer_hwnd);
  o.boolean("viewer_fullscreen", s.viewer_fullscreen);
  o.boolean("viewer_focused", s.viewer_focused);
  o.text("viewer_scale", s.viewer_scale);
  o.u64("viewer_client_w", s.viewer_client_w);
  o.u64("viewer_client_h", s.viewer_client_h);
  o.u64("viewer_swapchain_w", s.viewer_swapchain_w);
  o.u64("viewer_swapchain_h", s.viewer_swapchain_h);
  // key() gives back the output string, so the array is written directly behind its key without a
  // temporary.
  append_monitors_json(o.key("host_monitors"), s.host_monitors);
  append_monitors_json(o.key("peer_monitors"), s.peer_monitors);
  o.opt_text("active_monitor", s.active_monitor);
  o.text("quality", s.quality);
  o.opt_text("encoder", s.encoder);
  // The two helpers below write to `out` past the object writer, so their commas are put in by
  // hand; without them the text would not be valid JSON. A member added after them has to take
  // this into account.
  out += ',';
  append_counters_field(out, s.counters);
  out += ',';
  append_input_field(out, s.input);
  o.close();
  return out;
}

// Members in ascending name order in every object.
std::string metrics_snapshot_json(const MetricsSnapshot& s) {
  std::string out;
  json::Object o(out);
  o.opt_text("encoder", s.encoder);
  o.opt_text("encoder_kind", s.encoder_kind);
  o.u64("encoder_rebuilds", s.encoder_rebuilds);
  {
    // Nested objects share one output string with their parent, so each has to be closed before
    // the parent writes its next member. The inner blocks keep a nested writer from being used
    // later by mistake.
    json::Object fps(o.key("fps"));
    for (const auto& [name, value] : s.fps) fps.number(name, value);
    fps.close();
  }
  {
    json::Object in(o.key("input"));
    in.u64("all_keys_up", s.input.all_keys_up);
    in.u64("applied", s.input.applied);
    in.u64("gaps", s.input.gaps);
    in.u64("held", s.input.held);
    in.u64("inject_errors", s.input.inject_errors);
    in.u64("suppressed", s.input.suppressed);
    in.close();
  }
  if (s.link) {
    json::Object link(o.key("link"));
    link.opt_float("loss_percent", s.link->loss_percent);
    link.opt_u64("recv_bitrate_kbps", s.link->recv_bitrate_kbps);
    link.opt_float("rtt_ms", s.link->rtt_ms);
    link.opt_u64("send_bitrate_kbps", s.link->send_bitrate_kbps);
    link.close();
  } else {
    // Without a link sample the key stays and its value is null, so a reader finds "link" in every
    // snapshot.
    o.key("link") += "null";
  }
  o.text("origin", s.origin);
  {
    json::Object queues(o.key("queues"));
    for (const auto& [name, q] : s.queues) {
      // Three levels are open here: the snapshot, "queues" and this queue's object. They close in
      // the reverse order.
      json::Object one(queues.key(name));
      one.u64("capacity", q.capacity);
      one.u64("depth", q.depth);
      one.u64("dropped", q.dropped);
      one.u64("high_water", q.high_water);
      one.u64("replaced", q.replaced);
      one.close();
    }
    queues.close();
  }
  o.text("session_id", s.session_id);
  {
    json::Object stages(o.key("stages_ms"));
    for (const auto& [name, st] : s.stages_ms) {
      json::Object one(stages.key(name));
      one.u64("count", st.count);
      one.number("p50_ms", st.p50_ms);
      one.number("p95_ms", st.p95_ms);
      one.close();
    }
    stages.close();
  }
  o.u64("viewer_input_dropped", s.viewer_input_dropped);
  o.close();
  return out;
}

}  // namespace engine
