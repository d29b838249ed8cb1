// IceTransport: the peer connection's holder of the ICE agent, with its transport id, gathering
// state, connection state, role and the credential rules of the peer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/enums.hpp"
#include "peerlink/ice_candidate.hpp"
#include "rtc/ice/agent.hpp"

namespace peerlink {

class IceTransport {
 public:
  IceTransport(rtc::ice::Agent agent, std::uint64_t id) : agent(std::move(agent)), id(id) {}

  // start() starts the agent once ("ICETransport can only be called in ICETransportStateNew").
  base::Status start(base::Instant now, RTCIceRole role, const std::string& ufrag, const std::string& pwd);
  bool started() const { return started_; }
  // add_remote_candidate() drops TCP active candidates (logged) and hands the rest to the agent.
  base::Status add_remote_candidate(const rtc::ice::Candidate& candidate);
  RTCIceParameters get_local_parameters() const;
  std::optional<RTCIceParameters> get_remote_parameters() const;
  // set_remote_credentials(): "remote ufrag is empty", then "remote pwd is empty", else the agent's.
  base::Status set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  std::optional<RTCIceCandidatePair> get_selected_candidate_pair() const;
  // The agent's candidates as records, in the agent's order.
  std::vector<RTCIceCandidate> local_candidate_records() const;
  std::vector<RTCIceCandidate> remote_candidate_records() const;
  // remote_credentials_changed(): with stored remote credentials, either text differs; without,
  // either text is non-empty.
  bool remote_credentials_changed(const std::string& ufrag, const std::string& pwd) const;

  rtc::ice::Agent agent;
  std::uint64_t id;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  RTCIceConnectionState connection_state = RTCIceConnectionState::New;
  RTCIceRole role = RTCIceRole::Unspecified;

 private:
  bool started_ = false;
};

}  // namespace peerlink
