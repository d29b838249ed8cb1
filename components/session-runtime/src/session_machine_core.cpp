/*
 * Holds what both machines share: a bounded memory of message ids, and the making of ids and
 * outgoing envelopes from one counter per machine.
 */
#include "session_runtime/session_machine_core.hpp"

#include <algorithm>

namespace node {

// A capacity of 0 becomes 1, so that insert never pops from an empty queue.
SeenMessageIds::SeenMessageIds(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SeenMessageIds::insert(std::string_view id) {
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  // The oldest id is forgotten first: with capacity 2, after a, b and c, b is still refused but a
  // counts as new.
  if (ids_.size() >= capacity_) ids_.pop_front();
  ids_.emplace_back(id);
  return true;
}

MachineCore::MachineCore(std::string device_id_in, MachineRole role_in, SessionTimings timings_in,
                         std::string run_tag_in)
    : device_id(std::move(device_id_in)),
      role(role_in),
      run_tag(std::move(run_tag_in)),
      timings(timings_in),
      seen(timings_in.seen_id_capacity) {}

std::string new_session_id(MachineCore& machine) {
  // Raised before use: with run tag r and the counter at 6, the id ends in -r-7.
  ++machine.counter;
  std::string id = machine.device_id;
  id += '-';
  id += role_word(machine.role);
  id += '-';
  if (!machine.run_tag.empty()) {
    id += machine.run_tag;
    id += '-';
  }
  id += std::to_string(machine.counter);
  return id;
}

protocol::SignalingEnvelope build_envelope(MachineCore& machine, std::string to_device_id,
                                           std::optional<std::string> session_id,
                                           protocol::SignalingBody body, std::uint64_t now_ms) {
  protocol::SignalingEnvelope envelope;
  envelope.protocol_version = protocol::SIGNALING_PROTOCOL_VERSION;
  // Envelopes draw on the same counter as session ids, so the two never coincide within a machine.
  envelope.message_id = new_session_id(machine);
  envelope.session_id = std::move(session_id);
  envelope.from_device_id = machine.device_id;
  envelope.to_device_id = std::move(to_device_id);
  envelope.timestamp_ms = now_ms;
  envelope.body = std::move(body);
  return envelope;
}

}  // namespace node
