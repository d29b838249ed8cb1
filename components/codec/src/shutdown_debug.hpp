// The "[codec-shutdown] " debug lines that the encoder and the decoder write while they shut down.
#pragma once

namespace media::codec_internal {

// shutdown_debug_enabled() is true while OV_CODEC_SHUTDOWN_DEBUG is set (an empty value counts).
bool shutdown_debug_enabled();

// shutdown_debug_line() writes "[codec-shutdown] {step}: {outcome}", the outcome Ok(()) for status 0
// and else "Err(openh264 status {status})".
void shutdown_debug_line(const char* step, int status);

}  // namespace media::codec_internal
