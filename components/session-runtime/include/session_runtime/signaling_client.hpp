// The signaling client as the session node sees it: its only path to the signaling service.
//
// The session node reaches the service only through `SignalingClient`, and never waits for it: a
// send is queued and its answer comes back later from poll_sent(), inbound envelopes are taken from
// poll_inbound(), and the service's reachability from poll_service_status(). Inbound envelopes come
// back oldest first, each marked for the host or the controller machine. The real client is
// `RemoteSignaling` (signaling_client/remote_signaling.hpp); tests give the node fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node {

// One received envelope and the machine it is meant for.
struct InboundEnvelope {
  protocol::SignalingEnvelope envelope;
  bool for_host = true;  // true: the host machine; false: the controller machine
};

// SendTicket numbers the sends of one client, from 1.
using SendTicket = std::uint64_t;

// SendResult: how one send ended: accepted by the service, or failed with a text.
struct SendResult {
  SendTicket ticket = 0;
  base::Status status;
};

// ServiceStatus: whether the service can be reached, as the client last found out. The client starts
// out taking it as reachable and says otherwise once both ways to the service (a link and an HTTP
// request) have failed for 2 s, or once nothing has been heard from it for the link's silence bound
// (a path that drops every packet refuses nothing).
struct ServiceStatus {
  bool reachable = true;
  std::string text;  // unreachable: "cannot reach the signaling service at <base_url>: <reason>"
  bool operator==(const ServiceStatus&) const = default;
};

// The operations the session node uses. None of them waits for the network. Implementations may be
// called from several threads.
class SignalingClient {
 public:
  virtual ~SignalingClient() = default;

  // send() queues the envelope and returns its ticket at once; the service's answer arrives later
  // from poll_sent(). It fails at once only with "signaling send queue full" (too many sends whose
  // end has not been taken with poll_sent) or "signaling actor stopped".
  virtual base::Result<SendTicket> send(protocol::SignalingEnvelope envelope) = 0;

  // poll_sent() takes the sends that ended since the last call, in the order they ended: accepted,
  // failed with the text of the link or the service, or "signaling send timed out" when no answer
  // came within the send timeout (15 s with the default timings).
  virtual std::vector<SendResult> poll_sent() = 0;

  // poll_inbound() takes every envelope received so far, oldest first; never fails.
  virtual std::vector<InboundEnvelope> poll_inbound() = 0;

  // poll_service_status() is the service's reachability when it changed since the last call.
  virtual std::optional<ServiceStatus> poll_service_status() = 0;

  // service_sends() is the number of successful sends addressed to "signaling".
  virtual std::uint64_t service_sends() const = 0;

  // describe() is one line for diagnostics: "remote(<base_url>/api/signal, ws=up|down, sent=N, recv=N)".
  virtual std::string describe() const = 0;
};

}  // namespace node
