// CoreProbe: what the tests of a peer connection's internals reach inside its core (and the fuzzer
// that feeds one stage directly): the sub-machines and transports as they are, and the steps the
// handles never call on their own. Production code has no such access; a target that includes this
// header adds peerlink's src folder to its include path.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "peer_connection_core.hpp"

namespace peerlink::testing {

class CoreProbe {
 public:
  explicit CoreProbe(RTCPeerConnection& pc) : core_(detail::core_of(pc)) {}

  IceTransport& ice() { return core_.ice_; }
  DtlsTransport& dtls() { return core_.dtls_; }
  StatsAccumulator& stats() { return core_.stats_; }
  detail::DescriptionState& descriptions() { return core_.descriptions_; }
  detail::TransceiverSet& transceivers() { return core_.transceivers_; }
  detail::PacketPipeline& pipeline() { return core_.pipeline_; }
  const std::deque<RTCPeerConnectionEvent>& events() const { return core_.events_; }
  bool negotiation_needed() const { return core_.negotiation_needed_; }
  void set_negotiation_needed(bool needed) { core_.negotiation_needed_ = needed; }
  std::uint64_t base_id() const { return core_.base_id_; }

  HandlerContext context() { return core_.context(); }
  void update_connection_state() { core_.update_connection_state(); }
  void check_negotiation_needed() { core_.check_negotiation_needed(); }
  base::Status start_rtp(const std::optional<RTCSessionDescription>& remote) { return core_.start_rtp(remote); }

 private:
  detail::PeerConnectionCore& core_;
};

}  // namespace peerlink::testing
