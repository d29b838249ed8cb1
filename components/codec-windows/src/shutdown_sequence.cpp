/*
 * Takes an encoder's transform down by sending it four messages in a fixed order and then calling
 * its shutdown(). Each returned status goes no further than an optional debug line, so a failing
 * step does not keep the later ones from running.
 */
#include <cstdlib>

#include "base/log.hpp"
#include "codec/mft_encoder.hpp"
#include "frame_surface/surface_error.hpp"

namespace media {

namespace {

std::string outcome(std::int32_t hr) {
  if (hr == 0) return "Ok(())";
  char code[16];
  // A 32-bit status always takes exactly eight digits here, zero-padded, so 1 reads 00000001 and
  // -1 reads FFFFFFFF.
  std::snprintf(code, sizeof code, "%08X", static_cast<std::uint32_t>(hr));
  return std::string("Err(Error { code: HRESULT(0x") + code + "), message: \"" + status_message(hr) + "\" })";
}

}  // namespace

void mft_shutdown_sequence(EncoderTransform& transform) {
  const bool debug = std::getenv("OV_CODEC_SHUTDOWN_DEBUG") != nullptr;
  const std::pair<TransformMessage, const char*> steps[] = {
      {TransformMessage::Drain, "DRAIN"},
      {TransformMessage::EndOfStream, "END_OF_STREAM"},
      {TransformMessage::EndStreaming, "END_STREAMING"},
      {TransformMessage::DetachDeviceManager, "DETACH_D3D_MANAGER"},
  };
  for (const auto& [message, name] : steps) {
    const std::int32_t hr = transform.send_message(message);
    if (debug) base::diag("[codec-shutdown] ", std::string(name) + ": " + outcome(hr));
  }
  const std::int32_t hr = transform.shutdown();
  if (debug) base::diag("[codec-shutdown] ", "IMFShutdown: " + outcome(hr));
}

}  // namespace media
