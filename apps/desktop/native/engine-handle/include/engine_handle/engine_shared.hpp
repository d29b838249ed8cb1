// EngineShared: the facts about an engine that any thread may read at any time (machine states, the
// live session, the peer, the pending consent, monitors, quality, viewer scale, active monitor,
// encoder), behind the mutex "engine shared". The engine thread and its session observer write it;
// EngineHandle::status() reads it. Each operation holds the mutex for its own duration only and never
// takes another lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/named_mutex.hpp"
#include "engine_handle/engine_status.hpp"
#include "engine_handle/quality_presets.hpp"
#include "session_runtime/session_roles.hpp"

namespace engine {

using node::MachineRole;

class EngineShared {
 public:
  // Both machines "Idle", the quality's name, scale "one_to_one" or "fit", everything else empty.
  EngineShared(std::string device_id, QualityPreset quality, bool one_to_one);
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  const std::string& device_id() const { return device_id_; }

  // set_machine_state() stores the state name; afterwards the pending consent is forgotten unless the
  // host is "ConsentPrompted".
  void set_machine_state(MachineRole machine, std::string_view state);
  std::string machine_state(MachineRole machine) const;
  bool machine_state_is(MachineRole machine, std::string_view state) const;

  std::optional<std::string> session_id() const;
  void set_session_id(std::optional<std::string> session_id);
  std::optional<std::string> peer() const;
  void set_peer(std::optional<std::string> peer);
  std::optional<std::string> pending_consent() const;
  void set_pending_consent(std::string controller_device_id);
  void clear_pending_consent();

  void set_host_monitors(std::vector<MonitorEntry> monitors);
  void set_peer_monitors(std::vector<MonitorEntry> monitors);
  std::vector<MonitorEntry> peer_monitors() const;

  std::string quality() const;
  void set_quality(QualityPreset preset);
  // quality_preset(): the stored name read back; an unexpected name is balanced.
  QualityPreset quality_preset() const;

  std::string viewer_scale() const;
  void set_viewer_scale(std::string scale);
  std::optional<std::string> active_monitor() const;
  void set_active_monitor(std::optional<std::string> monitor_id);
  std::optional<std::string> encoder() const;
  void set_encoder(std::optional<std::string> description);
  // Whether the connected session's direct link is interrupted (the peer has gone silent); false
  // again once the link is back or the session ended.
  bool link_interrupted() const;
  void set_link_interrupted(bool interrupted);

  // build_status() copies the shared fields and takes the rest from the values given.
  EngineStatus build_status(const EngineCounters& counters, const InputStat& input, const ViewerStatus& viewer) const;

 private:
  // The status's own facts (machine states, session, viewer scale, monitors, quality, encoder,
  // link_interrupted, the device id), which build_status() copies whole, and two the status leaves out.
  struct Fields : EngineStatus {
    std::optional<std::string> peer;
    std::optional<std::string> pending_consent;
  };
  const std::string device_id_;
  mutable base::Guarded<Fields> fields_;
};

}  // namespace engine
