#include "verdict_file.hpp"

#include <nlohmann/json.hpp>

#include "engine/status_file.hpp"
#include "host_file.hpp"
#include "jsonio/value.hpp"
#include "jsonio/writer.hpp"

namespace drovik {

namespace {

nlohmann::json verdict_object(const Verdict& v) {
  nlohmann::json o = nlohmann::json::object();
  o["online_reached"] = v.online_reached;
  o["consent_prompted"] = v.consent_prompted;
  o["connected_reached"] = v.connected_reached;
  o["established"] = v.established;
  o["ended_causes"] = v.ended_causes;
  o["diag_events"] = v.diag_events;
  o["state_log"] = v.state_log;
  o["final_note"] = v.final_note;
  o["resize_ok"] = v.resize_ok;
  o["closed_viewer"] = v.closed_viewer;
  o["connect_fail_code"] = v.connect_fail_code ? nlohmann::json(*v.connect_fail_code) : nlohmann::json();
  o["connect_fail_hint_ok"] = v.connect_fail_hint_ok;
  o["connect_fail_secs"] = v.connect_fail_secs ? nlohmann::json(*v.connect_fail_secs) : nlohmann::json();
  o["no_session_bailed"] = v.no_session_bailed;
  o["agent_shot_ok"] = v.agent_shot_ok;
  o["agent_shot_bytes"] = v.agent_shot_bytes;
  o["agent_shot_dims"] = v.agent_shot_dims;
  o["agent_shot_ms"] = v.agent_shot_ms;
  o["agent_shot2_ms"] = v.agent_shot2_ms;
  o["agent_input_sent"] = v.agent_input_sent;
  o["picture_age_max_ms"] = v.picture_age_max_ms ? nlohmann::json(*v.picture_age_max_ms) : nlohmann::json();
  o["stale_picture_secs"] = v.stale_picture_secs ? nlohmann::json(*v.stale_picture_secs) : nlohmann::json();
  o["picture_stalled_max_ms"] = v.picture_stalled_max_ms ? nlohmann::json(*v.picture_stalled_max_ms) : nlohmann::json();
  return o;
}

}  // namespace

std::string verdict_document(std::string_view status_text, const ChildArgs& args, const Verdict& verdict) {
  // Not JSON, not UTF-8, null, or some other value than an object: start afresh. The engine only
  // ever writes an object there.
  auto parsed = jsonio::parse_value(status_text);
  nlohmann::json doc = parsed.ok() && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  doc["device_id"] = args.device_id;
  doc["role"] = args.role;
  doc["verdict"] = verdict_object(verdict);
  // Objects hold their members sorted by name, so the writer walks them in byte order at every level.
  jsonio::JsonWriter writer(jsonio::JsonWriter::Style::Pretty);
  jsonio::write_value(writer, doc);
  return writer.take();
}

void write_verdict(const ChildArgs& args, const Verdict& verdict) {
  const std::string text = verdict_document(read_whole_file(args.status_file).value_or(""), args, verdict);
  // A run's exit status is its script's result; a verdict that cannot be written is simply missing.
  engine::write_status_file(args.status_file, text).ignore_error();
}

}  // namespace drovik
