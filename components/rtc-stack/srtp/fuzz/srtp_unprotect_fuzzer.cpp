// Fuzz target: packets from an untrusted peer through the inbound SRTP/SRTCP contexts.
//
// Byte 0 picks the profile (bits 0-1), RTP or RTCP (bit 2) and whether the rest is first protected
// with the matching outbound context (bit 3), which reaches header parsing behind a valid tag.
#include <cstddef>
#include <cstdint>

#include "rtc/srtp/srtp_context.hpp"

namespace {

using namespace rtc::srtp;

struct Contexts {
  SrtpContext outbound;
  SrtpContext inbound;
};

Contexts make(SrtpProfile profile) {
  const base::Bytes key(master_key_length(profile), 0x11);
  const base::Bytes salt(master_salt_length(profile), 0x22);
  auto out = SrtpContext::create(profile, key, salt, Direction::Outbound);
  auto in = SrtpContext::create(profile, key, salt, Direction::Inbound);
  if (!out.ok() || !in.ok()) __builtin_trap();  // fixed valid keys always build
  return Contexts{std::move(out).value(), std::move(in).value()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const SrtpProfile kProfiles[] = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AeadAes256Gcm,
                                          SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::Aes128CmHmacSha1_32};
  Contexts c = make(kProfiles[data[0] & 3]);
  const bool rtcp = (data[0] & 4) != 0;
  const bool protect_first = (data[0] & 8) != 0;
  base::ByteView packet(data + 1, size - 1);
  base::Bytes protected_packet;
  if (protect_first) {
    auto p = rtcp ? c.outbound.protect_rtcp(packet) : c.outbound.protect_rtp(packet);
    if (!p.ok()) return 0;
    protected_packet = std::move(p).value();
    packet = protected_packet;
  }
  auto plain = rtcp ? c.inbound.unprotect_rtcp(packet) : c.inbound.unprotect_rtp(packet);
  // A packet protected here must come back unchanged.
  if (protect_first && plain.ok() && *plain != base::Bytes(data + 1, data + size)) __builtin_trap();
  return 0;
}
