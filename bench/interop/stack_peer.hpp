// This stack's peer for the bench: a WebRtcTransport on loopback UDP (the controller offers and opens
// the channels, the host answers), in a process of its own, driven by the same JSON lines as the
// libwebrtc peer (node/peer.js).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace interop {

// run_stack_peer() serves the exchange on standard input and output until "quit" or the end of its
// input; 0 then, 1 when the transport failed to start.
int run_stack_peer(bool host);

// udp_drops() is what the kernel dropped, for want of receive-buffer room, on the UDP sockets this
// process holds (the "drops" column of /proc/net/udp and /proc/net/udp6 for their inodes).
std::uint64_t udp_drops();

}  // namespace interop
