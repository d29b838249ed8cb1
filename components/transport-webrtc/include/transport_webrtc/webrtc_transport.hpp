// WebRtcTransport: a session's peer-to-peer link over one UDP socket: offer and answer, trickled ICE
// candidates, the data channels "control", "input-fast", "input-reliable", "cursor" and "chat"
// carrying wire messages, the host's H.264 video track with frame ids, and link statistics.
//
// Construction:
//   auto transport = transport::WebRtcTransport::create(transport::TransportRole::Host,
//                                                       transport::TransportConfig::defaults());
//   if (!transport) report(transport.error().message);   // a text such as "unsupported ICE ..."
//   node.attach_transport(std::move(*transport));
// Tests and single-machine runs use TransportConfig::loopback(), which binds 127.0.0.1, offers only
// loopback candidates and contacts no STUN server. The engine removes the tuning for the controller.
//
// Threads: every operation is called from one thread (the session engine's), except the video
// outlet's send, which any thread may call and which never waits; operations that talk to the peer
// connection block it at most 15 s (the close inside close() or destruction at most 5 s).
// The work runs on the transport's own two worker threads named "ov-transport", which destruction
// stops and joins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "session_runtime/session_transport.hpp"
#include "transport_webrtc/transport_config.hpp"

namespace transport {

class TransportEngine;

class WebRtcTransport final : public node::SessionTransport {
 public:
  // create() builds the transport for `role`, with its peer connection and, for the controller, its
  // data channels; waits at most 15 s for each of the two steps. The error's message is the text to
  // show ("congestion tuning must satisfy ...", "peer connection build failed: ...").
  static base::Result<std::unique_ptr<WebRtcTransport>> create(TransportRole role, TransportConfig config);

  explicit WebRtcTransport(std::unique_ptr<TransportEngine> engine);
  ~WebRtcTransport() override;
  WebRtcTransport(const WebRtcTransport&) = delete;
  WebRtcTransport& operator=(const WebRtcTransport&) = delete;

  base::Result<std::string> compose_offer() override;
  base::Result<std::string> compose_answer(std::string_view offer_sdp) override;
  base::Status apply_answer(std::string_view answer_sdp) override;
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index) override;
  base::Status send_on_channel(node::ChannelKind channel, base::ByteView bytes) override;
  std::optional<node::TransportEvent> poll_event() override;
  base::Status send_video(node::OutgoingVideoFrame frame) override;
  std::shared_ptr<node::VideoOutlet> video_outlet() override;
  std::optional<node::ReceivedVideoFrame> poll_video() override;
  bool set_video_inlet(std::function<void(node::ReceivedVideoFrame)> inlet) override;
  base::Result<node::TransportStats> stats() override;
  std::optional<node::ChannelQueueStats> queue_stats() override;
  std::optional<node::SendBacklog> send_backlog() override;
  std::vector<node::DepthSample> take_depth_trail() override;
  std::uint64_t now_ns() override;
  void set_waker(std::function<void()> waker) override;
  base::Status restart_ice() override;
  void close() override;

  TransportRole role() const;

 private:
  std::unique_ptr<TransportEngine> engine_;
};

}  // namespace transport
