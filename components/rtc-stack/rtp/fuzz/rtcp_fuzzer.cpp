// Fuzz target: RTCP compound parsing must reject or accept any input without a crash; a written
// packet must parse back, and a second write-and-parse must change nothing.
#include <cstdlib>

#include "rtc/rtcp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = rtc::rtcp::unmarshal(base::ByteView(data, size));
  if (!parsed.ok()) return 0;
  for (const auto& p : *parsed) (void)rtc::rtcp::destination_ssrcs(p);
  auto first = rtc::rtcp::unmarshal(rtc::rtcp::marshal(*parsed));
  if (!first.ok()) std::abort();
  auto second = rtc::rtcp::unmarshal(rtc::rtcp::marshal(*first));
  if (!second.ok() || !(*second == *first)) std::abort();
  return 0;
}
