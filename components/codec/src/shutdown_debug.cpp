// The debug lines of every codec shutdown.
#include "shutdown_debug.hpp"

#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace media::codec_internal {

// The environment is read again on each call, so a change made while the program runs takes
// effect.
bool shutdown_debug_enabled() { return std::getenv("OV_CODEC_SHUTDOWN_DEBUG") != nullptr; }

// `step` must not be null, as std::string is built from it.
void shutdown_debug_line(const char* step, int status) {
  const std::string outcome = status == 0 ? "Ok(())" : "Err(openh264 status " + std::to_string(status) + ")";
  base::diag("[codec-shutdown] ", std::string(step) + ": " + outcome);
}

}  // namespace media::codec_internal
