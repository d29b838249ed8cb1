// The fixed rules of the transport: configuration checks, the frame-id extension lookup in a session
// description, candidate type names, the connection-state mapping, and the video SSRC and emulation
// seed generators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "session_runtime/transport_records.hpp"
#include "transport_webrtc/transport_config.hpp"

namespace transport {

// check_ice_server_url(): stun and stuns pass; turn and turns fail with "TURN server configured
// (<url>): relay is forbidden in MVP (invariant 4)"; any other scheme with "unsupported ICE server
// scheme <scheme> in <url>". The scheme is the text before the first ":" (all of it without one), in
// lower case.
base::Status check_ice_server_url(std::string_view url);

// check_tuning(): "congestion tuning must satisfy min<=initial<=max (got <min>..<initial>..<max>)".
base::Status check_tuning(const CongestionTuning& tuning);

// find_frame_id_extension_id() reads the id of the first "a=extmap:" line naming "urn:ov:frame-id"
// (leading and trailing white space ignored, a "/direction" suffix ignored). The first such line
// decides: an id that is not a decimal number up to 255 (an optional "+" allowed) gives none.
std::optional<std::uint8_t> find_frame_id_extension_id(std::string_view sdp);

// candidate_type_name(): 1 "host", 2 "srflx", 3 "prflx", 4 "relay", else "unknown".
const char* candidate_type_name(std::uint8_t type);

// Peer connection states as the driver reports them: 0 unspecified, 1 new, 2 connecting,
// 3 connected, 4 disconnected, 5 failed, 6 closed.
enum class PeerConnectionState : std::uint8_t {
  Unspecified = 0, New = 1, Connecting = 2, Connected = 3, Disconnected = 4, Failed = 5, Closed = 6,
};
const char* to_string(PeerConnectionState state);  // "Unspecified", "new", ... "closed"

// transport_state_of() maps a peer connection state (unspecified counts as connecting).
node::TransportState transport_state_of(PeerConnectionState state);

// video_ssrc() mixes the wall clock (ns since 1970, 0 before it) with a process-wide counter, so two
// answers made in the same nanosecond still differ; never 0 (the low bit is set).
std::uint32_t video_ssrc(std::uint64_t unix_ns, std::uint64_t counter);
std::uint32_t next_video_ssrc();

// next_emulation_seed(): the process-wide seed counter starts at 0x5EED0000 and advances by 0x9E37
// per transport; the seed is the value before the advance with bit 0 set.
std::uint64_t next_emulation_seed();

}  // namespace transport
