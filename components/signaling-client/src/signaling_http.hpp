// The HTTP fallback of the signaling client: one request, the send that the actor uses while its
// WebSocket link is down, and the poll that poll_inbound runs while the link is down.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "signaling_shared.hpp"

namespace node {

// http_request() POSTs `body` as JSON with "authorization: Bearer <token>" on a client of its own,
// bounded by the options' http_timeout and an answer of at most max_body_bytes, and given up early
// once `abandon` (when given) turns true. Failures:
// "signaling http: <text>" (no connection, time limit, status 400 or above, answer too long) and
// "signaling http body: <text>" (the answer is not JSON, or nests deeper than base::kMaxJsonDepth).
// An answer too long or not JSON fails as the service's fault (ErrorCode::Peer).
base::Result<nlohmann::json> http_request(const std::string& url, const std::string& bearer_token,
                                          const std::string& body, const RemoteSignalingOptions& options,
                                          std::size_t max_body_bytes = kMaxHttpReplyBytes,
                                          const std::atomic<bool>* abandon = nullptr);

// http_send() carries one envelope; runs on the actor thread. Whether the service answered goes to
// the shared record's reachability.
SendReply http_send(const RemoteSignalingConfig& config, const RemoteSignalingOptions& options, SignalingShared& shared,
                    const protocol::SignalingEnvelope& envelope);

// http_poll() asks for up to 64 envelopes after last_seq, acknowledges the newest seq it saw and
// returns the envelopes that read with protocol_version 1, oldest first; a failure is http_request's.
// Whether the service answered goes to the shared record's reachability. Runs on the poller thread.
// An answer from a restarted service (its latest_seq below last_seq) resets last_seq to what the
// answer holds, 0 when it holds nothing.
base::Result<std::vector<protocol::SignalingEnvelope>> http_poll(const RemoteSignalingConfig& config,
                                                                 const RemoteSignalingOptions& options,
                                                                 SignalingShared& shared);

}  // namespace node
