// Sorting a datagram by its first byte (RFC 7983 section 7) between STUN, DTLS and SRTP/SRTCP.
#pragma once

#include <cstdint>

namespace rtc::ice {

enum class PacketKind : std::uint8_t { Stun, Dtls, Rtp };

const char* to_string(PacketKind kind);  // "stun", "dtls", "rtp"

// classify_packet(): 20..63 DTLS, 128..191 RTP and RTCP; every other value (0..19 STUN, and the
// ranges no protocol here uses) goes to the ICE agent as STUN, which drops what it cannot read.
constexpr PacketKind classify_packet(std::uint8_t first_byte) {
  if (first_byte >= 20 && first_byte <= 63) return PacketKind::Dtls;
  if (first_byte >= 128 && first_byte <= 191) return PacketKind::Rtp;
  return PacketKind::Stun;
}

}  // namespace rtc::ice
