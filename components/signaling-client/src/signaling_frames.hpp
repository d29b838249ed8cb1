// The JSON frames between the signaling client and the service: what the client writes (hello, send,
// ack, poll) and how it reads the service's answers (ServerFrameWire, HTTP send and poll bodies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "signaling_client/remote_signaling.hpp"

namespace node {

std::string hello_frame(std::string_view device_id, std::uint64_t resume_seq);
// send_frame() is the same on the WebSocket link and as an HTTP body.
std::string send_frame(const nlohmann::json& envelope);
std::string ws_ack_frame(std::uint64_t seq);
std::string http_ack_frame(std::string_view device_id, std::uint64_t seq);
std::string poll_frame(std::string_view device_id, std::uint64_t after_seq, std::uint32_t max);

// One text message from the service on the WebSocket link. Absent and null members are nullopt.
struct ServerFrameWire {
  std::string op;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> latest_seq;
  std::optional<nlohmann::json> envelope;
  std::optional<std::string> message_id;
  std::optional<bool> ok;
  std::optional<bool> duplicate;
  std::optional<std::string> error;
  // "hello_ok": the name of the service's run, when it says one (read from the object form only).
  std::optional<std::string> run;
};

// read_server_frame() reads an object (or an array of the eight members in declaration order).
// Unknown members are ignored; a missing op, a member given twice, or a member of the wrong type
// fails, as does text nested deeper than base::kMaxJsonDepth (refused before it is parsed).
base::Result<ServerFrameWire> read_server_frame(std::string_view text);

// ws_send_result_reply(): ok absent -> "malformed send_result"; ok false -> error or "rejected";
// ok true -> accepted with the duplicate flag.
SendReply ws_send_result_reply(const ServerFrameWire& frame);

// http_send_reply(): ok true -> accepted (duplicate when it is true); otherwise the error text,
// "rejected" when error is not a text, "malformed reply" when there is no error.
SendReply http_send_reply(const nlohmann::json& body);

// What a poll answer holds: the envelopes that read with protocol_version 1 (and whose JSON is at most
// 1 MiB), and the largest seq seen
// above after_seq (after_seq itself when none). An answer whose latest_seq is below after_seq, or whose
// run differs from known_run (when both are known), comes from a service that restarted and numbers
// from 1 again: it is renumbered, and top counts from 0.
struct PollReply {
  std::vector<protocol::SignalingEnvelope> envelopes;
  std::uint64_t top = 0;
  bool renumbered = false;
  std::optional<std::string> run;  // the service's run, when the answer names one
};
PollReply read_poll_reply(const nlohmann::json& body, std::uint64_t after_seq, std::string_view known_run = {});

// read_envelope_v1() reads an envelope that must carry protocol_version 1.
std::optional<protocol::SignalingEnvelope> read_envelope_v1(const nlohmann::json& value);

}  // namespace node
