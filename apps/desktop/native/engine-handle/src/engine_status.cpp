// The status snapshot's and the diagnostics snapshot's JSON forms, and the monitor record's. Whole
// numbers are written bare ("60", not "60.0"): the page and the status file's readers know this form.
#include "engine_handle/engine_status.hpp"

#include "engine_handle/metrics_snapshot.hpp"
#include "engine_handle/monitor_entry.hpp"
#include "jsonio/writer.hpp"

namespace engine {
namespace {

using jsonio::JsonWriter;

// The one place that sets the style, so all JSON built in this file is compact and writes whole
// numbers bare.
JsonWriter new_writer() { return JsonWriter(JsonWriter::Style::Compact, JsonWriter::Wholes::Bare); }

// Writes one object at the writer's current position, so the same code serves a lone monitor, an
// array element and a member's value. The order of the calls is the order in the output.
void write_monitor(JsonWriter& w, const MonitorEntry& entry) {
  w.begin_object();
  w.key("monitor_id").string(entry.monitor_id);
  w.key("label").string(entry.label);
  w.key("width_px").u64(entry.width_px);
  w.key("height_px").u64(entry.height_px);
  w.key("is_primary").boolean(entry.is_primary);
  w.key("desktop_left").i64(entry.desktop_left);
  w.key("desktop_top").i64(entry.desktop_top);
  w.end_object();
}

// An empty list becomes [], not null, so a reader can loop over it without a special case.
void write_monitors(JsonWriter& w, const std::vector<MonitorEntry>& entries) {
  w.begin_array();
  for (const auto& entry : entries) write_monitor(w, entry);
  w.end_array();
}

// Members in the status file's order.
void write_input_stat(JsonWriter& w, const InputStat& s) {
  // The metrics snapshot writes the same six members in name order, so it does not use this
  // function; a new member has to be added in both places.
  w.begin_object();
  w.key("applied").u64(s.applied);
  w.key("suppressed").u64(s.suppressed);
  w.key("gaps").u64(s.gaps);
  w.key("all_keys_up").u64(s.all_keys_up);
  w.key("held").u64(s.held);
  w.key("inject_errors").u64(s.inject_errors);
  w.end_object();
}

// The keys appear in the order of these calls, and a new counter stays out of the status until it
// gets a line here.
void write_counters(JsonWriter& w, const EngineCounters& c) {
  w.begin_object();
  w.key("input_sent_fast").u64(c.input_sent_fast);
  w.key("input_sent_reliable").u64(c.input_sent_reliable);
  w.key("input_all_keys_up_sent").u64(c.input_all_keys_up_sent);
  w.key("frames_captured").u64(c.frames_captured);
  w.key("frames_encoded").u64(c.frames_encoded);
  w.key("frames_presented").u64(c.frames_presented);
  w.key("keyframes").u64(c.keyframes);
  w.key("monitor_switches").u64(c.monitor_switches);
  w.key("encoder_rebuilds").u64(c.encoder_rebuilds);
  w.end_object();
}

}  // namespace

// For example "DP-1 (2560x1440 @-2560,0)": the position keeps its minus sign, as for a monitor
// left of the desktop's origin. The size and position must be filled in before the label is made.
std::string local_monitor_label(const MonitorEntry& e) {
  return e.monitor_id + " (" + std::to_string(e.width_px) + "x" + std::to_string(e.height_px) + " @" +
         std::to_string(e.desktop_left) + "," + std::to_string(e.desktop_top) + ")";
}

// Adds to the end of out and keeps what is already there; any separator between values is the
// caller's to write. The two functions below work the same way.
void append_monitor_json(std::string& out, const MonitorEntry& entry) {
  JsonWriter w = new_writer();
  write_monitor(w, entry);
  out += w.text();
}

void append_monitors_json(std::string& out, const std::vector<MonitorEntry>& entries) {
  JsonWriter w = new_writer();
  write_monitors(w, entries);
  out += w.text();
}

void append_input_stat_json(std::string& out, const InputStat& s) {
  JsonWriter w = new_writer();
  write_input_stat(w, s);
  out += w.text();
}

// All keys are written every time, and an absent optional value becomes null, so readers can count
// on the same set of keys in the same order.
std::string status_json(const EngineStatus& s) {
  JsonWriter w = new_writer();
  w.begin_object();
  w.key("device_id").string(s.device_id);
  w.key("host_state").string(s.host_state);
  w.key("controller_state").string(s.controller_state);
  w.key("session_id").optional_string(s.session_id);
  w.key("viewer_created").boolean(s.viewer_created);
  // Written as a plain decimal number: a handle of 0x2a00005 appears as 44040197.
  w.key("viewer_hwnd").u64(s.viewer_hwnd);
  w.key("viewer_fullscreen").boolean(s.viewer_fullscreen);
  w.key("viewer_focused").boolean(s.viewer_focused);
  w.key("viewer_scale").string(s.viewer_scale);
  w.key("viewer_client_w").u64(s.viewer_client_w);
  w.key("viewer_client_h").u64(s.viewer_client_h);
  w.key("viewer_swapchain_w").u64(s.viewer_swapchain_w);
  w.key("viewer_swapchain_h").u64(s.viewer_swapchain_h);
  // key() returns the writer, so the helper's array becomes this key's value. Nothing else may be
  // written between the two.
  write_monitors(w.key("host_monitors"), s.host_monitors);
  write_monitors(w.key("peer_monitors"), s.peer_monitors);
  w.key("active_monitor").optional_string(s.active_monitor);
  w.key("quality").string(s.quality);
  w.key("encoder").optional_string(s.encoder);
  write_counters(w.key("counters"), s.counters);
  write_input_stat(w.key("input"), s.input);
  w.key("link_interrupted").boolean(s.link_interrupted);
  // Null means there is no value, which differs from an age of 0 ms.
  w.key("viewer_picture_age_ms").optional_u64(s.viewer_picture_age_ms);
  w.key("viewer_picture_stalled_ms").optional_u64(s.viewer_picture_stalled_ms);
  w.end_object();
  return w.take();
}

// Members in ascending name order in every object.
std::string metrics_snapshot_json(const MetricsSnapshot& s) {
  // The fixed members are sorted by hand: a new one must go at its alphabetical place, not at the
  // end.
  JsonWriter w = new_writer();
  w.begin_object();
  w.key("encoder").optional_string(s.encoder);
  w.key("encoder_kind").optional_string(s.encoder_kind);
  w.key("encoder_rebuilds").u64(s.encoder_rebuilds);
  w.key("fps").begin_object();
  // Nothing is sorted here: the names come out in the container's own iteration order, as they do
  // for the queues and stages below.
  for (const auto& [name, value] : s.fps) w.key(name).number(value);
  w.end_object();
  w.key("input").begin_object();
  w.key("all_keys_up").u64(s.input.all_keys_up);
  w.key("applied").u64(s.input.applied);
  w.key("gaps").u64(s.input.gaps);
  w.key("held").u64(s.input.held);
  w.key("inject_errors").u64(s.input.inject_errors);
  w.key("suppressed").u64(s.input.suppressed);
  w.end_object();
  // The key is written before the test because exactly one value must follow it, either the object
  // or null.
  w.key("link");
  if (s.link) {
    w.begin_object();
    // An absent value and a NaN both come out as null, since JSON has no NaN. So a link object can
    // hold null members, while a null link means there are no link figures at all.
    w.key("loss_percent").optional_f32(s.link->loss_percent);
    w.key("recv_bitrate_kbps").optional_u64(s.link->recv_bitrate_kbps);
    w.key("rtt_ms").optional_f32(s.link->rtt_ms);
    w.key("send_bitrate_kbps").optional_u64(s.link->send_bitrate_kbps);
    w.end_object();
  } else {
    w.null();
  }
  w.key("origin").string(s.origin);
  w.key("queues").begin_object();
  for (const auto& [name, q] : s.queues) {
    w.key(name).begin_object();
    w.key("capacity").u64(q.capacity);
    w.key("depth").u64(q.depth);
    w.key("dropped").u64(q.dropped);
    w.key("high_water").u64(q.high_water);
    w.key("replaced").u64(q.replaced);
    w.end_object();
  }
  w.end_object();
  w.key("session_id").string(s.session_id);
  w.key("stages_ms").begin_object();
  for (const auto& [name, st] : s.stages_ms) {
    w.key(name).begin_object();
    w.key("count").u64(st.count);
    // Whole values lose their fraction here too: 9.0 is written as 9, while 4.25 stays 4.25.
    w.key("p50_ms").number(st.p50_ms);
    w.key("p95_ms").number(st.p95_ms);
    w.end_object();
  }
  w.end_object();
  w.key("viewer_input_dropped").u64(s.viewer_input_dropped);
  w.end_object();
  return w.take();
}

}  // namespace engine
