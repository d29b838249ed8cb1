// Feeds arbitrary bytes to the decoder as access units: one whole unit, then the same bytes cut in
// two; every outcome must be a picture or an error.
#include <cstdint>
#include <span>

#include "codec/h264_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static media::FrameDevice device = *media::create_device();
  auto decoder = media::create_h264_decoder(device);
  if (!decoder.ok()) return 0;
  std::span<const uint8_t> bytes(data, size);
  (void)media::decoder_decode(*decoder, bytes, 0, 0);
  const size_t half = size / 2;
  (void)media::decoder_decode(*decoder, bytes.first(half), 1, 0);
  (void)media::decoder_decode(*decoder, bytes.subspan(half), 2, 0);
  return 0;
}
