// MonitorEntry: one display of this machine or of the peer, as the status snapshot, the HostCaps and
// PeerCaps events and the front end show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct MonitorEntry {
  std::string monitor_id;  // what SelectMonitor names (this machine: the output's device name)
  std::string label;       // this machine: "<id> (<w>x<h> @<left>,<top>)"; the peer's: "<w>x<h>"
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  bool is_primary = false;
  std::int32_t desktop_left = 0;  // position on the virtual desktop; 0 for the peer's monitors
  std::int32_t desktop_top = 0;
  bool operator==(const MonitorEntry&) const = default;
};

// local_monitor_label() is "<id> (<w>x<h> @<left>,<top>)".
std::string local_monitor_label(const MonitorEntry& entry);

// append_monitor_json() appends the compact object {"monitor_id","label","width_px","height_px",
// "is_primary","desktop_left","desktop_top"} in that order.
void append_monitor_json(std::string& out, const MonitorEntry& entry);
void append_monitors_json(std::string& out, const std::vector<MonitorEntry>& entries);

}  // namespace engine
