// The "[codec-shutdown] " debug lines that encoders and the decoder write while they shut down.
#pragma once

#include <cstdint>

namespace media::codec_internal {

// shutdown_debug_enabled() is true while OV_CODEC_SHUTDOWN_DEBUG is set (an empty value counts).
bool shutdown_debug_enabled();

// shutdown_debug_line() writes "[codec-shutdown] {step}: {outcome}", the outcome Ok(()) for status 0
// and else Err with the status code and its message.
void shutdown_debug_line(const char* step, std::int32_t status);

}  // namespace media::codec_internal
