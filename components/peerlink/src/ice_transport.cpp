/*
 * Wraps the ICE agent with the peer connection's rules: a single successful start, a filter on
 * remote candidates and checks on credentials. Candidates, credentials and the selected pair are
 * read from the agent on each call and converted to records, so results are snapshots that do not
 * follow later changes.
 */
#include "ice_transport.hpp"

#include "base/log.hpp"

namespace peerlink {

base::Status IceTransport::start(base::Instant now, RTCIceRole ice_role, const std::string& ufrag,
                                 const std::string& pwd) {
  if (started_) return base::state_error("ICETransport can only be called in ICETransportStateNew");
  // A failed start returns here with `started_` and `role` untouched, so it can be tried again.
  // Any role other than Controlling, Unspecified included, starts the agent as controlled.
  ORV_TRY(agent.start(now, ice_role == RTCIceRole::Controlling, rtc::ice::Credentials{ufrag, pwd}));
  started_ = true;
  role = ice_role;
  return {};
}

base::Status IceTransport::add_remote_candidate(const rtc::ice::Candidate& candidate) {
  // An active TCP candidate only opens connections and does not accept them, so there is nothing
  // to connect to. The caller gets success, as for an accepted candidate.
  if (candidate.tcp_type == rtc::ice::TcpType::Active) {
    base::diag("peerlink::peer_connection::transport::ice: ",
               "Ignoring remote candidate with tcpType active: " + candidate.short_text());
    return {};
  }
  return agent.add_remote_candidate(candidate);
}

RTCIceParameters IceTransport::get_local_parameters() const {
  // Pending credentials win over the current ones while the agent holds any.
  const rtc::ice::Credentials c = agent.pending_credentials().value_or(agent.local_credentials());
  return RTCIceParameters{c.ufrag, c.pwd, false};
}

std::optional<RTCIceParameters> IceTransport::get_remote_parameters() const {
  auto remote = agent.remote_credentials();
  // Two empty texts count as no credentials; one non-empty text is enough to report both.
  if (!remote || (remote->ufrag.empty() && remote->pwd.empty())) return std::nullopt;
  return RTCIceParameters{remote->ufrag, remote->pwd, false};
}

namespace {

std::vector<RTCIceCandidate> records_of(const std::vector<rtc::ice::Candidate>& candidates) {
  std::vector<RTCIceCandidate> out;
  for (const auto& c : candidates) out.push_back(RTCIceCandidate::from_ice_candidate(c));
  return out;
}

}  // namespace

std::vector<RTCIceCandidate> IceTransport::local_candidate_records() const {
  return records_of(agent.local_candidates());
}

std::vector<RTCIceCandidate> IceTransport::remote_candidate_records() const {
  return records_of(agent.remote_candidates());
}

base::Status IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  // Both checks run before the agent is touched, so rejected input leaves its credentials as they
  // were.
  if (ufrag.empty()) return base::invalid_input("remote ufrag is empty");
  if (pwd.empty()) return base::invalid_input("remote pwd is empty");
  return agent.set_remote_credentials(rtc::ice::Credentials{ufrag, pwd});
}

std::optional<RTCIceCandidatePair> IceTransport::get_selected_candidate_pair() const {
  auto pair = agent.selected_pair();
  if (!pair) return std::nullopt;
  return RTCIceCandidatePair{RTCIceCandidate::from_ice_candidate(pair->local),
                             RTCIceCandidate::from_ice_candidate(pair->remote)};
}

bool IceTransport::remote_credentials_changed(const std::string& ufrag, const std::string& pwd) const {
  auto remote = agent.remote_credentials();
  // One differing text is enough: stored "u1"/"p1" against "u1"/"p2" is a change.
  if (remote) return remote->ufrag != ufrag || remote->pwd != pwd;
  // With nothing stored, two empty texts are no change, in line with get_remote_parameters().
  return !ufrag.empty() || !pwd.empty();
}

}  // namespace peerlink
