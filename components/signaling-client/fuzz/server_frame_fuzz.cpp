// Any text as one WebSocket message from the service: the link reads it as its actor does. Nothing
// may crash or recurse without bound however deep or long the text is, and a frame that reads can be
// written out again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signaling_actor.hpp"
#include "signaling_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = node::read_server_frame(text);
  if (frame.ok() && frame->envelope) {
    (void)frame->envelope->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  node::SignalingShared shared;
  node::LinkState link(shared);
  node::handle_service_frame(text, link);
  return 0;
}
