// BlackholeCandidates: a session transport wrapper for runs whose connection is meant to fail. Every
// remote ICE candidate has its port rewritten to 9 before the wrapped transport sees it, and so has
// every local candidate before it is signalled to the peer: a peer that still had this side's real
// port would reach it with its checks, and ICE would find the path through the peer-reflexive
// candidate those checks reveal. So no candidate pair can succeed. Statistics are withheld;
// everything else is forwarded. Engine thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session_runtime/session_transport.hpp"

namespace engine {

// blackhole_candidate(): the text split at every single space; when it has at least 6 tokens and the
// first is "candidate:..." (10 bytes or more), the sixth token becomes "9". Otherwise unchanged.
std::string blackhole_candidate(std::string_view candidate);

class BlackholeCandidates final : public node::SessionTransport {
 public:
  explicit BlackholeCandidates(std::unique_ptr<node::SessionTransport> inner) : inner_(std::move(inner)) {}

  base::Result<std::string> compose_offer() override { return inner_->compose_offer(); }
  base::Result<std::string> compose_answer(std::string_view offer_sdp) override {
    return inner_->compose_answer(offer_sdp);
  }
  base::Status apply_answer(std::string_view answer_sdp) override { return inner_->apply_answer(answer_sdp); }
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index) override {
    return inner_->add_remote_candidate(blackhole_candidate(candidate), std::move(sdp_mid), sdp_mline_index);
  }
  base::Status send_on_channel(node::ChannelKind channel, base::ByteView bytes) override {
    return inner_->send_on_channel(channel, bytes);
  }
  std::optional<node::TransportEvent> poll_event() override;
  base::Status send_video(node::OutgoingVideoFrame frame) override { return inner_->send_video(std::move(frame)); }
  std::shared_ptr<node::VideoOutlet> video_outlet() override { return inner_->video_outlet(); }
  std::optional<node::ReceivedVideoFrame> poll_video() override { return inner_->poll_video(); }
  bool set_video_inlet(std::function<void(node::ReceivedVideoFrame)> inlet) override {
    return inner_->set_video_inlet(std::move(inlet));
  }
  void set_waker(std::function<void()> waker) override { inner_->set_waker(std::move(waker)); }
  base::Result<node::TransportStats> stats() override { return base::state_error("transport provides no stats"); }
  std::optional<node::ChannelQueueStats> queue_stats() override { return std::nullopt; }
  std::vector<node::DepthSample> take_depth_trail() override { return {}; }
  std::uint64_t now_ns() override { return 0; }
  base::Status restart_ice() override { return inner_->restart_ice(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<node::SessionTransport> inner_;
};

}  // namespace engine
