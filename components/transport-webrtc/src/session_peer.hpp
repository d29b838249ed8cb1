// The peer connection a session's transport runs: H.264 at payload type 102 and the frame-id
// extension in its media engine; on the host the congestion stack (estimator, TWCC sender, pacer,
// TWCC receiver); the default interceptors; and an inbound SRTP replay window as wide as what the
// NACK responder keeps for resending. The transport's factory builds it on its runtime; tests build
// the same peer connection on a virtual clock. Pure set-up; any thread.
#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "peerlink/peer_connection.hpp"
#include "transport_engine.hpp"

namespace transport {

struct SessionPeerMedia {
  peerlink::MediaEngine engine;
  rtc::interceptor::Registry registry;
};

// session_peer_media() fills the media engine and the interceptors for `setup`'s role; the host's
// congestion stack needs its tuning, GccStats and pacer gauge. Errors carry their final texts
// ("codec registration failed: ...", "header extension registration failed: ...", "congestion setup
// failed: ...", "interceptor setup failed: ...").
base::Result<SessionPeerMedia> session_peer_media(const PeerSetup& setup);

// build_session_peer() builds the peer connection over `media` and `configuration` at `now`, with
// OpenSSL's crypto provider and the session's setting engine.
base::Result<peerlink::RTCPeerConnection> build_session_peer(SessionPeerMedia media,
                                                             peerlink::RTCConfiguration configuration,
                                                             base::Instant now);

}  // namespace transport
