// Decodes arbitrary bytes as STUN and exercises every reader and check on what decodes.
#include <cstddef>
#include <cstdint>

#include "rtc/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView bytes(data, size);
  (void)rtc::stun::looks_like_stun(bytes);
  auto m = rtc::stun::decode(bytes);
  if (!m.ok()) return 0;
  (void)m->username();
  (void)m->priority();
  (void)m->ice_controlling();
  (void)m->ice_controlled();
  (void)m->xor_mapped_address();
  (void)m->mapped_address();
  (void)m->error_code();
  (void)m->verify_integrity("VOkJxbRl1RmTxUk/WvJxBt");
  (void)m->has_valid_fingerprint();
  auto again = rtc::stun::decode(rtc::stun::encode(m.value(), {"k", true}));
  // What we write must always read back (short of the 16-bit length limit).
  if (!again.ok() && size < 60000) __builtin_trap();
  return 0;
}
