// ForwardingTransport: a session transport that hands every operation to another one, for wrappers
// that change or watch a few of them and pass the rest on (they override only those). The same
// thread rules as the transport it wraps.
#pragma once

#include <memory>
#include <utility>

#include "session_runtime/session_transport.hpp"

namespace node {

// Forwarding goes one way: when the inner transport calls one of its own methods, it does not
// reach an override in the wrapper.
class ForwardingTransport : public SessionTransport {
 public:
  // Takes sole ownership. inner must not be null, since every method dereferences it without a
  // check.
  explicit ForwardingTransport(std::unique_ptr<SessionTransport> inner) : inner_(std::move(inner)) {}

  base::Result<std::string> compose_offer() override { return inner_->compose_offer(); }
  base::Result<std::string> compose_answer(std::string_view offer_sdp) override {
    return inner_->compose_answer(offer_sdp);
  }
  base::Status apply_answer(std::string_view answer_sdp) override { return inner_->apply_answer(answer_sdp); }
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index) override {
    return inner_->add_remote_candidate(candidate, std::move(sdp_mid), sdp_mline_index);
  }
  base::Status send_on_channel(ChannelKind channel, base::ByteView bytes) override {
    return inner_->send_on_channel(channel, bytes);
  }
  std::optional<TransportEvent> poll_event() override { return inner_->poll_event(); }
  base::Status send_video(OutgoingVideoFrame frame) override { return inner_->send_video(std::move(frame)); }
  // The outlet comes from the inner transport, which does not know this wrapper. A wrapper that
  // has to see every outgoing frame must therefore consider this method as well as send_video().
  std::shared_ptr<VideoOutlet> video_outlet() override { return inner_->video_outlet(); }
  std::optional<ReceivedVideoFrame> poll_video() override { return inner_->poll_video(); }
  // As with the outlet, the callback is handed straight to the inner transport, so a wrapper that
  // watches poll_video() may need to wrap the inlet too.
  bool set_video_inlet(std::function<void(ReceivedVideoFrame)> inlet) override {
    return inner_->set_video_inlet(std::move(inlet));
  }
  base::Result<TransportStats> stats() override { return inner_->stats(); }
  std::optional<ChannelQueueStats> queue_stats() override { return inner_->queue_stats(); }
  std::optional<SendBacklog> send_backlog() override { return inner_->send_backlog(); }
  std::vector<DepthSample> take_depth_trail() override { return inner_->take_depth_trail(); }
  std::uint64_t now_ns() override { return inner_->now_ns(); }
  void set_waker(std::function<void()> waker) override { inner_->set_waker(std::move(waker)); }
  base::Status restart_ice() override { return inner_->restart_ice(); }
  // Closes the inner transport but keeps the object, so later calls still reach it until the
  // wrapper is destroyed.
  void close() override { inner_->close(); }

 protected:
  // Lets an override call the wrapped transport without being able to take it over. The reference
  // is valid only while this wrapper owns it.
  SessionTransport& inner() { return *inner_; }

 private:
  std::unique_ptr<SessionTransport> inner_;
};

}  // namespace node
