/*
 * Names packet kinds as text, with "unknown" for a value outside the enum.
 */
#include "rtc/ice/demux.hpp"

namespace rtc::ice {

const char* to_string(PacketKind kind) {
  switch (kind) {
    case PacketKind::Stun: return "stun";
    case PacketKind::Dtls: return "dtls";
    case PacketKind::Rtp: return "rtp";
  }
  return "unknown";
}

}  // namespace rtc::ice
