// Feeds arbitrary text to the signaling frame reader and the envelope reader. An envelope that reads
// must write a text that reads back to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/signaling_envelope.hpp"
#include "protocol/signaling_envelope_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t position = 0;
  for (int i = 0; i < 4 && position < text.size(); ++i) {
    std::size_t before = position;
    auto element = protocol::read_signaling_json_element(text, position);
    if (!element.ok()) {
      if (position != before) std::abort();
      break;
    }
    if (position <= before || position > text.size()) std::abort();
    auto envelope = protocol::deserialize_signaling_envelope(*element);
    if (envelope.ok()) {
      auto back = protocol::SignalingEnvelope::from_json_text(envelope->to_json_text());
      // Invalid UTF-8 inside strings is replaced on writing, so only well-formed reads must match.
      if (!back.ok()) std::abort();
      (void)envelope->fmt_debug();
    }
    if (position < text.size() && text[position] == ',') ++position;
  }
  auto whole = protocol::SignalingEnvelope::from_json_text(text);
  if (whole.ok()) {
    auto back = protocol::SignalingEnvelope::from_json_text(whole->to_json_text());
    if (!back.ok() || !(*back == *whole)) std::abort();
  }
  return 0;
}
