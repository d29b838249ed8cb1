/*
 * Turns the client's commands into JSON text and the service's JSON into checked structs and
 * replies. The functions keep no state between calls, so a result depends on the arguments alone.
 * A message from the link goes through read_server_frame() first; the actor then acts on op and
 * hands the frame to read_envelope_v1() or ws_send_result_reply(). HTTP bodies arrive already
 * parsed and go to http_send_reply() or read_poll_reply(), which judge malformed members
 * themselves and return a reply instead of an error.
 */
#include "signaling_frames.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "jsonio/writer.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "signaling_shared.hpp"

namespace node {

using nlohmann::json;

// The client's frames, each with its keys in ascending order.
std::string hello_frame(std::string_view device_id, std::uint64_t resume_seq) {
  // resume_seq is the cursor: the service sends what follows it, and 0 asks from the start.
  jsonio::JsonWriter w;
  w.begin_object().key("device_id").string(device_id).key("op").string("hello");
  w.key("resume_seq").u64(resume_seq).key("svc_version").u64(1).end_object();
  return w.take();
}

std::string send_frame(const json& envelope) {
  jsonio::JsonWriter w;
  w.begin_object().key("envelope");
  jsonio::write_value(w, envelope);
  w.key("op").string("send").end_object();
  return w.take();
}

// Carries no device_id, unlike the HTTP form: the hello on the same link has already named the
// device, while an HTTP request stands alone.
std::string ws_ack_frame(std::uint64_t seq) {
  jsonio::JsonWriter w;
  w.begin_object().key("op").string("ack").key("seq").u64(seq).end_object();
  return w.take();
}

std::string http_ack_frame(std::string_view device_id, std::uint64_t seq) {
  jsonio::JsonWriter w;
  w.begin_object().key("device_id").string(device_id).key("op").string("ack").key("seq").u64(seq).end_object();
  return w.take();
}

std::string poll_frame(std::string_view device_id, std::uint64_t after_seq, std::uint32_t max) {
  jsonio::JsonWriter w;
  w.begin_object().key("after_seq").u64(after_seq).key("device_id").string(device_id);
  w.key("max").u64(max).key("op").string("poll").end_object();
  return w.take();
}

namespace {

// The position of a name is its case in read_member() and its place in the array form, so the
// order must change in both or values land in the wrong field.
constexpr std::array<std::string_view, 8> kFrameMembers = {"op", "seq", "latest_seq", "envelope",
                                                           "message_id", "ok", "duplicate", "error"};

// A non-negative integer may be held as signed or unsigned, and both pass: 5 is taken either way,
// while -1 and 5.0 are refused.
bool is_u64(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Null succeeds and leaves `out` unset, so the frame reads as if the member were absent;
// read_bool() and read_text() do the same.
base::Status read_u64(const json& value, std::optional<std::uint64_t>& out, std::string_view name) {
  if (value.is_null()) return {};
  if (!is_u64(value)) {
    return base::invalid_input("frame: " + std::string(name) + " is not an unsigned integer");
  }
  out = value.get<std::uint64_t>();
  return {};
}

base::Status read_bool(const json& value, std::optional<bool>& out, std::string_view name) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return base::invalid_input("frame: " + std::string(name) + " is not a bool");
  out = value.get<bool>();
  return {};
}

base::Status read_text(const json& value, std::optional<std::string>& out, std::string_view name) {
  if (value.is_null()) return {};
  if (!value.is_string()) return base::invalid_input("frame: " + std::string(name) + " is not a text");
  out = value.get<std::string>();
  return {};
}

// op is the one member for which null is an error. has_op records that it was given, because an
// empty text is accepted as op and would look the same as a missing one.
base::Status read_member(ServerFrameWire& frame, std::size_t index, const json& value, bool& has_op) {
  switch (index) {
    case 0:
      if (!value.is_string()) return base::invalid_input("frame: op is not a text");
      frame.op = value.get<std::string>();
      has_op = true;
      return {};
    case 1: return read_u64(value, frame.seq, "seq");
    case 2: return read_u64(value, frame.latest_seq, "latest_seq");
    case 3:
      // Any non-null JSON is kept here; its shape is checked later by read_envelope_v1(), so a bad
      // envelope does not make the frame itself unreadable.
      if (!value.is_null()) frame.envelope = value;
      return {};
    case 4: return read_text(value, frame.message_id, "message_id");
    case 5: return read_bool(value, frame.ok, "ok");
    case 6: return read_bool(value, frame.duplicate, "duplicate");
    case 7: return read_text(value, frame.error, "error");
  }
  return {};
}

}  // namespace

base::Result<ServerFrameWire> read_server_frame(std::string_view text) {
  // A member named twice at the top level fails; nested values may repeat keys (the last one counts).
  auto parsed = jsonio::parse_value(text, {.service_faults = true, .refuse_repeated_top_keys = true});
  if (!parsed.ok()) return parsed.error().with_context("frame");
  const json value = std::move(parsed).value();

  ServerFrameWire frame;
  bool has_op = false;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFrameMembers.size(); ++i) {
      auto it = value.find(kFrameMembers[i]);
      if (it != value.end()) ORV_TRY(read_member(frame, i, *it, has_op));
    }
    // Not one of the frame's own members: one of another type is ignored like any unknown member.
    if (auto run = value.find("run"); run != value.end() && run->is_string()) frame.run = run->get<std::string>();
  } else if (value.is_array()) {
    // Places carry the meaning here, so unused members must be filled with null: ["deliver", 7,
    // null, {...}, null, null, null, null] gives seq 7 and an envelope.
    if (value.size() != kFrameMembers.size()) return base::invalid_input("frame: array of wrong length");
    for (std::size_t i = 0; i < kFrameMembers.size(); ++i) ORV_TRY(read_member(frame, i, value[i], has_op));
  } else {
    return base::invalid_input("frame: not an object");
  }
  // Only the object form can fail here: in an array, the first element either sets has_op or has
  // already failed.
  if (!has_op) return base::invalid_input("frame: missing op");
  return frame;
}

SendReply ws_send_result_reply(const ServerFrameWire& frame) {
  if (!frame.ok) return SendReply::fail("malformed send_result");
  if (!*frame.ok) return SendReply::fail(frame.error.value_or("rejected"));
  return SendReply::accept(frame.duplicate.value_or(false));
}

// Only a boolean true counts as accepted. {"ok": false} with no error gives "malformed reply",
// where the WebSocket form gives "rejected"; {"ok": false, "error": null} gives "rejected" here.
SendReply http_send_reply(const json& body) {
  auto ok = body.is_object() ? body.find("ok") : body.end();
  if (body.is_object() && ok != body.end() && ok->is_boolean() && ok->get<bool>()) {
    auto dup = body.find("duplicate");
    return SendReply::accept(dup != body.end() && dup->is_boolean() && dup->get<bool>());
  }
  if (!body.is_object()) return SendReply::fail("malformed reply");
  auto error = body.find("error");
  if (error == body.end()) return SendReply::fail("malformed reply");
  if (error->is_string()) return SendReply::fail(error->get<std::string>());
  return SendReply::fail("rejected");
}

// Wrong shape, failed reading and another protocol version all give nullopt, so callers skip the
// envelope without learning why.
std::optional<protocol::SignalingEnvelope> read_envelope_v1(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto envelope = protocol::deserialize_signaling_envelope(value);
  if (!envelope.ok() || envelope->protocol_version != protocol::SIGNALING_PROTOCOL_VERSION) return std::nullopt;
  return std::move(envelope).value();
}

PollReply read_poll_reply(const json& body, std::uint64_t after_seq, std::string_view known_run) {
  PollReply reply;
  // Starting from after_seq means that a body which is not an object, or holds nothing new, leaves
  // the cursor where it was.
  reply.top = after_seq;
  if (!body.is_object()) return reply;
  if (auto run = body.find("run"); run != body.end() && run->is_string()) reply.run = run->get<std::string>();
  const bool new_run = reply.run && !known_run.empty() && *reply.run != known_run;
  // An empty known_run means no run is known yet, so a name alone proves no restart. With
  // after_seq 40 and latest_seq 3, top drops to 0 and the envelopes 1 to 3 raise it to 3; kept at
  // 40, it would hide the new numbering.
  if (auto latest = body.find("latest_seq"); new_run || (latest != body.end() && is_u64(*latest) &&
                                                         latest->get<std::uint64_t>() < after_seq)) {
    reply.renumbered = true;
    reply.top = 0;
  }
  auto list = body.find("envelopes");
  if (list == body.end() || !list->is_array()) return reply;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    auto seq = element.find("seq");
    if (seq != element.end() && is_u64(*seq)) {
      // Counted before the envelope is looked at, so an unreadable one is passed over instead of
      // coming back with the next poll. With seqs 41, 42 (unreadable) and 43, top is 43 and two
      // envelopes are returned.
      reply.top = std::max(reply.top, seq->get<std::uint64_t>());
    }
    auto envelope = element.find("envelope");
    if (envelope == element.end()) continue;
    // The WebSocket link takes no message this large either; its seq still counts, so it is acked.
    if (jsonio::compact_text(*envelope).size() > kMaxEnvelopeBytes) continue;
    if (auto read = read_envelope_v1(*envelope)) reply.envelopes.push_back(std::move(*read));
  }
  return reply;
}

}  // namespace node
