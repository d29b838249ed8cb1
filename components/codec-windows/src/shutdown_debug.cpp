// The shutdown sequence of an encoder's transform and the debug lines of every codec shutdown.
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "codec/mft_encoder.hpp"
#include "frame_surface/surface_error.hpp"
#include "shutdown_debug.hpp"

namespace media {

namespace codec_internal {

bool shutdown_debug_enabled() { return std::getenv("OV_CODEC_SHUTDOWN_DEBUG") != nullptr; }

void shutdown_debug_line(const char* step, std::int32_t status) {
  std::string outcome = "Ok(())";
  if (status != 0) {
    char code[16];
    // The cast to unsigned prints a negative status as its bit pattern: -1 becomes FFFFFFFF. Eight
    // digits and the terminator fit well within the 16 bytes.
    std::snprintf(code, sizeof code, "%08X", static_cast<std::uint32_t>(status));
    outcome = std::string("Err(Error { code: HRESULT(0x") + code + "), message: \"" + status_message(status) + "\" })";
  }
  base::diag("[codec-shutdown] ", std::string(step) + ": " + outcome);
}

}  // namespace codec_internal

// Sends the four messages in array order and calls shutdown() last. A status is only reported,
// never acted on, so a transform that refuses one message still gets the later ones and the final
// shutdown(). The debug switch is read once up front, so one shutdown writes either five lines or
// none.
void mft_shutdown_sequence(EncoderTransform& transform) {
  const bool debug = codec_internal::shutdown_debug_enabled();
  const std::pair<TransformMessage, const char*> steps[] = {
      {TransformMessage::Drain, "DRAIN"},
      {TransformMessage::EndOfStream, "END_OF_STREAM"},
      {TransformMessage::EndStreaming, "END_STREAMING"},
      {TransformMessage::DetachDeviceManager, "DETACH_D3D_MANAGER"},
  };
  for (const auto& [message, name] : steps) {
    const std::int32_t hr = transform.send_message(message);
    if (debug) codec_internal::shutdown_debug_line(name, hr);
  }
  const std::int32_t hr = transform.shutdown();
  if (debug) codec_internal::shutdown_debug_line("IMFShutdown", hr);
}

}  // namespace media
