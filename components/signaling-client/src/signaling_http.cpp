/*
 * Carries signaling frames as single HTTP POSTs, for the time the WebSocket link is down. Sends
 * and polls both go through http_request(), tell the shared record whether the service answered,
 * and leave reading the body to the frame functions. A poll also moves last_seq, the cursor from
 * which the link's next hello resumes.
 */
#include "signaling_http.hpp"

#include <nlohmann/json.hpp>

#include "http_client/json_reply.hpp"
#include "http_client/http_post.hpp"
#include "signaling_client/signaling_url.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "signaling_frames.hpp"

namespace node {

using nlohmann::json;

base::Result<json> http_request(const std::string& url, const std::string& bearer_token, const std::string& body,
                                const RemoteSignalingOptions& options, std::size_t max_body_bytes,
                                const std::atomic<bool>* abandon) {
  HttpPostRequest request;
  request.url = url;
  request.headers = {{"authorization", "Bearer " + bearer_token}, {"content-type", "application/json"}};
  request.body = body;
  request.timeout = options.timings.http_timeout;
  request.ca_file = options.ca_file;
  // A refused status comes back as a failed response, so its body is not parsed below.
  request.fail_on_status = true;
  request.max_body_bytes = max_body_bytes;
  request.abandon = abandon;
  auto response = http_post(request);
  if (!response.ok()) return response.error().with_context("signaling http");
  auto value = read_json_reply(response->body);
  if (!value.ok()) return base::peer_error("signaling http body: " + value.error().message);
  return value;
}

SendReply http_send(const RemoteSignalingConfig& config, const RemoteSignalingOptions& options, SignalingShared& shared,
                    const protocol::SignalingEnvelope& envelope) {
  const std::string body = send_frame(protocol::serialize(envelope));
  auto reply = http_request(signaling_http_url(config), config.bearer_token, body, options, kMaxHttpReplyBytes,
                            &shared.stopping);
  // A refused status or a body that is not JSON counts as unanswered too; a readable {"ok": false}
  // counts as answered.
  shared.note_http(reply.ok());
  if (!reply.ok()) return SendReply::fail(reply.error().message);
  return http_send_reply(*reply);
}

base::Result<std::vector<protocol::SignalingEnvelope>> http_poll(const RemoteSignalingConfig& config,
                                                                 const RemoteSignalingOptions& options,
                                                                 SignalingShared& shared) {
  // Read once, because the answer must be judged against the same cursor that the request named.
  const std::uint64_t after_seq = shared.last_seq.load();
  const std::string url = signaling_http_url(config);
  auto reply = http_request(url, config.bearer_token, poll_frame(config.device_id, after_seq, kHttpPollMax), options,
                            kMaxPollReplyBytes, &shared.stopping);
  shared.note_http(reply.ok());
  if (!reply.ok()) return reply.error();  // the next poll asks again
  // Must come before note_run(): the comparison needs the run known before this answer.
  PollReply poll = read_poll_reply(*reply, after_seq, shared.known_run());
  if (poll.run) shared.note_run(*poll.run);
  // From 40, an answer up to 43 stores and acknowledges 43. A restarted service with nothing to
  // deliver stores 0, and there is nothing to acknowledge.
  if (poll.top > after_seq || poll.renumbered) {
    shared.last_seq.store(poll.top);
    if (poll.top > 0) {
      http_request(url, config.bearer_token, http_ack_frame(config.device_id, poll.top), options, kMaxHttpReplyBytes,
                   &shared.stopping)
          .ignore_error();  // a lost ack only makes the next poll ask again from the new cursor
    }
  }
  // Counts what the caller receives, without the envelopes that were skipped.
  if (!poll.envelopes.empty()) shared.add_received(poll.envelopes.size());
  return base::Result<std::vector<protocol::SignalingEnvelope>>(std::move(poll.envelopes));
}

}  // namespace node
