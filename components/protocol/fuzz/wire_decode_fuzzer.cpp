// Feeds arbitrary payloads to decode_wire. A payload that decodes must encode again to a payload that
// decodes to the same message (non-shortest integer forms aside, the message is the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/wire_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = protocol::decode_wire(base::ByteView(data, size));
  if (!decoded.ok()) {
    (void)decoded.error().message();
    return 0;
  }
  auto encoded = protocol::encode_wire(decoded.value());
  if (!encoded.ok()) std::abort();  // a decoded body fits the limit, so it must encode
  if (encoded->size() > size) std::abort();  // the shortest form is never longer than what was read
  auto again = protocol::decode_wire(*encoded);
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
  (void)protocol::fmt_debug(decoded.value());
  return 0;
}
