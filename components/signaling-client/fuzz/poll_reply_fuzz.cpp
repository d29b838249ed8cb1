// Any text as the service's answer to an HTTP poll or send: the client reads it as its HTTP fallback
// does (the body, then the poll answer and the send answer). Nothing may crash or recurse without
// bound however deep or long the text is, and whatever was read can be written out again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_client/json_reply.hpp"
#include "signaling_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = node::read_json_reply(text);
  if (!body.ok()) return 0;
  const std::uint64_t after_seq = size % 7;  // now below, now above the seqs the answer holds
  const node::PollReply reply = node::read_poll_reply(*body, after_seq);
  if (!reply.renumbered && reply.top < after_seq) __builtin_trap();
  for (const auto& envelope : reply.envelopes) (void)envelope.to_json_text();
  (void)node::http_send_reply(*body);
  (void)body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
