// This stack's peer for the bench: a WebRtcTransport on loopback UDP (the controller offers and opens
// the channels, the host answers), in a process of its own, driven by the same JSON lines as the
// libwebrtc peer (node/peer.js).
#pragma once

#include <cstdint>
#include <string>

namespace interop {

// run_stack_peer() serves the exchange on standard input and output until "quit" or the end of its
// input; 0 then, 1 when the transport failed to start.
int run_stack_peer(bool host);

// The start of the error a traffic run ends with when this stack's transport dropped some of its
// events, received messages among them: the bench repeats such a run.
inline constexpr const char* kEventsLost = "this stack's transport dropped events";

}  // namespace interop
