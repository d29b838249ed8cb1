/*
 * Turns the platform's monitor rectangles into one ordered list and answers questions about single
 * monitors from it. Nothing is cached: each lookup that needs the list asks the platform again, so
 * two calls may see different monitors. Requests for "primary" or "" go through
 * find_primary_monitor() for both size and id, so the two agree while the monitors stay the same.
 */
#include "pipeline_pools.hpp"

#include <algorithm>

namespace engine {

std::vector<MonitorEntry> enumerate_monitors(EnginePlatform& platform) {
  std::vector<MonitorEntry> out;
  for (const PlatformMonitor& m : platform.list_monitors()) {
    MonitorEntry e;
    e.monitor_id = m.id;
    // A rectangle with its edges reversed gives 0 instead of wrapping to a huge unsigned side;
    // left -1920 and right 0 give 1920.
    e.width_px = static_cast<std::uint32_t>(std::max(0, m.right - m.left));
    e.height_px = static_cast<std::uint32_t>(std::max(0, m.bottom - m.top));
    e.is_primary = m.primary;
    e.desktop_left = m.left;
    e.desktop_top = m.top;
    e.label = local_monitor_label(e);
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const MonitorEntry& a, const MonitorEntry& b) {
    if (a.is_primary != b.is_primary) return a.is_primary;
    return a.monitor_id < b.monitor_id;
  });
  return out;
}

std::optional<MonitorEntry> find_primary_monitor(EnginePlatform& platform) {
  auto monitors = enumerate_monitors(platform);
  if (monitors.empty()) return std::nullopt;
  for (auto& m : monitors) {
    if (m.is_primary) return m;
  }
  // With no monitor flagged primary, the lowest id stands in.
  return monitors.front();
}

PictureSize monitor_size(EnginePlatform& platform, const std::string& monitor_id) {
  if (monitor_id.empty() || monitor_id == "primary") {
    const auto primary = find_primary_monitor(platform);
    return primary ? PictureSize{primary->width_px, primary->height_px} : PictureSize{};
  }
  for (const MonitorEntry& m : enumerate_monitors(platform)) {
    if (m.monitor_id == monitor_id) return {m.width_px, m.height_px};
  }
  return {};
}

std::string resolve_monitor(EnginePlatform& platform, const std::string& id) {
  // An explicit id passes through without a check that it is listed.
  if (id != "primary" && !id.empty()) return id;
  auto primary = find_primary_monitor(platform);
  return primary ? primary->monitor_id : id;
}

}  // namespace engine
