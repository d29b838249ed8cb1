// PipelinePools: one idle encoder, decoder and screen capturer that outlive the session that made
// them; the next session, and the engine's encoder probe, take them instead of creating new ones. A
// taker holds the pool's mutex while it creates a resource for an empty pool; putting back releases
// the displaced resource under the mutex. Pools are never locked together.
//
// enumerate_monitors(): this machine's monitors, primary first, then by id (byte order).
// monitor_size(): the size of the monitor that a capture of `monitor_id` ("primary" or "" for the
// primary one) takes; (0, 0) when no such monitor is listed.
// resolve_monitor(): the id that a monitor request names ("primary" or "": the primary monitor's own).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/named_mutex.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/monitor_entry.hpp"
#include "picture_fit.hpp"

namespace engine {

struct PipelinePools {
  base::Guarded<std::unique_ptr<VideoEncoder>> encoder{"encoder pool"};
  base::Guarded<std::unique_ptr<VideoDecoder>> decoder{"decoder pool"};
  base::Guarded<std::unique_ptr<ScreenCapturer>> capture{"capture pool"};
};

using SharedPools = std::shared_ptr<PipelinePools>;

// put_back() stores the resource, releasing the one it displaces while the pool's lock is held.
template <class T>
void put_back(base::Guarded<std::unique_ptr<T>>& pool, std::unique_ptr<T> resource) {
  auto slot = pool.lock();
  *slot = std::move(resource);
}

std::vector<MonitorEntry> enumerate_monitors(EnginePlatform& platform);
std::optional<MonitorEntry> find_primary_monitor(EnginePlatform& platform);
PictureSize monitor_size(EnginePlatform& platform, const std::string& monitor_id);
std::string resolve_monitor(EnginePlatform& platform, const std::string& id);

}  // namespace engine
