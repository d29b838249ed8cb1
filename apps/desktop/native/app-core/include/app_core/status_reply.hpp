// EngineStatusReply: the reply form of the engine's status snapshot (engine_start, engine_status, the
// MCP server's and the assistant's status tools), with its two JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine_handle/engine_status.hpp"
#include "engine_handle/monitor_entry.hpp"

namespace app_core {

struct ViewerInfo {
  bool created = false;
  bool fullscreen = false;
  bool focused = false;
  std::string scale = "fit";  // "fit" or "one_to_one"
  // The picture shown has stalled: the host's screen moved on and its new picture does not come
  // through (the snapshot's viewer_picture_stalled_ms is set).
  bool picture_interrupted = false;
  bool operator==(const ViewerInfo&) const = default;
};

struct EngineStatusReply {
  std::string host_state;
  std::string controller_state;
  std::optional<std::string> session_id;
  ViewerInfo viewer;
  std::vector<engine::MonitorEntry> host_monitors;
  std::vector<engine::MonitorEntry> peer_monitors;
  std::optional<std::string> active_monitor;
  std::string quality;
  std::optional<std::string> encoder;
  engine::EngineCounters counters;
  bool operator==(const EngineStatusReply&) const = default;
};

// status_reply() takes every member of the reply from the snapshot unchanged and drops the rest (the
// device id, the viewer's window and sizes, the input statistics). copy_settings_view() is the same
// projection under the name the assistant's status tool uses.
EngineStatusReply status_reply(engine::EngineStatus status);
inline EngineStatusReply copy_settings_view(engine::EngineStatus status) { return status_reply(std::move(status)); }

// status_reply_text() is the text form: one compact object, keys in declaration order ("host_state",
// "controller_state", "session_id", "viewer", "host_monitors", "peer_monitors", "active_monitor",
// "quality", "encoder", "counters"), absent texts as null.
std::string status_reply_text(const EngineStatusReply& reply);

// status_reply_value() is the value form: the same members with every object's keys in ascending
// byte order once written. monitors_value() is a monitor list in that form.
nlohmann::json status_reply_value(const EngineStatusReply& reply);
nlohmann::json monitors_value(const std::vector<engine::MonitorEntry>& monitors);

}  // namespace app_core
