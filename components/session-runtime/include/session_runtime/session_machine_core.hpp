// What both session machines share: their identity, the id counter, the history of seen inbound
// message ids, and the building of outbound envelopes.
//
// Ids carry a run tag: a random text drawn once per run of the node, so that a restarted peer never
// repeats the ids of its previous run (the other side would drop its envelopes as repeats) and a
// third party cannot predict them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "session_runtime/session_roles.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node {

// SeenMessageIds: the most recent inbound message ids, oldest first, at most `capacity` of them.
class SeenMessageIds {
 public:
  // A capacity of 0 is taken as 1.
  explicit SeenMessageIds(std::size_t capacity);

  // insert() is true when the id is new (it is then remembered, evicting the oldest id when full) and
  // false when the history already holds it (exact byte equality).
  bool insert(std::string_view id);

  std::size_t size() const { return ids_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<std::string> ids_;
};

// MachineCore: the part of a machine's record that is not its state.
struct MachineCore {
  MachineCore(std::string device_id, MachineRole role, SessionTimings timings, std::string run_tag = {});

  std::string device_id;
  MachineRole role;
  std::string run_tag;  // "" leaves it out of the ids
  SessionTimings timings;
  std::uint64_t counter = 0;  // shared by message ids and (controller) session ids
  SeenMessageIds seen;
};

// new_session_id() adds 1 to the counter and returns "<device id>-<host|ctrl>-<run tag>-<counter>"
// ("<device id>-<host|ctrl>-<counter>" without a run tag).
std::string new_session_id(MachineCore& machine);

// build_envelope() makes an outbound envelope: a fresh message id from new_session_id, this device as
// sender, protocol version 1 and timestamp_ms = now_ms.
protocol::SignalingEnvelope build_envelope(MachineCore& machine, std::string to_device_id,
                                           std::optional<std::string> session_id,
                                           protocol::SignalingBody body, std::uint64_t now_ms);

}  // namespace node
