// Fuzz target: RTP parsing must reject or accept any input without a crash, and what it accepts
// must survive a write and a second parse unchanged.
#include <cstdlib>

#include "rtc/rtp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = rtc::rtp::Packet::unmarshal(base::ByteView(data, size));
  if (!parsed.ok()) return 0;
  const base::Bytes wire = parsed->marshal();
  if (wire.size() != parsed->marshal_size()) std::abort();
  auto again = rtc::rtp::Packet::unmarshal(wire);
  if (!again.ok() || !(*again == *parsed)) std::abort();
  return 0;
}
