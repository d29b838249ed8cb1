/*
 * Presents the transport's public interface and hands each call to the TransportEngine that it
 * owns, so results and error texts come back as the engine made them. Arguments the engine keeps
 * are moved, not copied. The inlet and the waker skip the engine's own methods and go to its
 * shared state, which is where received frames are passed on. The engine pointer is used without a
 * check, so construct the object with a real engine.
 */
#include "transport_webrtc/webrtc_transport.hpp"

#include <utility>

#include "transport_engine.hpp"

namespace transport {

WebRtcTransport::WebRtcTransport(std::unique_ptr<TransportEngine> engine) : engine_(std::move(engine)) {}

WebRtcTransport::~WebRtcTransport() = default;  // the engine's destruction shuts it down (2 s grace)

base::Result<std::string> WebRtcTransport::compose_offer() { return engine_->compose_offer(); }

base::Result<std::string> WebRtcTransport::compose_answer(std::string_view offer_sdp) {
  return engine_->compose_answer(offer_sdp);
}

base::Status WebRtcTransport::apply_answer(std::string_view answer_sdp) { return engine_->apply_answer(answer_sdp); }

base::Status WebRtcTransport::add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                                   std::optional<std::uint16_t> sdp_mline_index) {
  return engine_->add_remote_candidate(candidate, std::move(sdp_mid), sdp_mline_index);
}

base::Status WebRtcTransport::send_on_channel(node::ChannelKind channel, base::ByteView bytes) {
  return engine_->send_on_channel(channel, bytes);
}

std::optional<node::TransportEvent> WebRtcTransport::poll_event() { return engine_->poll_event(); }

base::Status WebRtcTransport::send_video(node::OutgoingVideoFrame frame) { return engine_->send_video(std::move(frame)); }

std::shared_ptr<node::VideoOutlet> WebRtcTransport::video_outlet() { return engine_->video_outlet(); }

std::optional<node::ReceivedVideoFrame> WebRtcTransport::poll_video() { return engine_->poll_video(); }

// Frames already queued go to the inlet first, then each later one; an empty function removes the
// inlet and frames queue again for poll_video().
bool WebRtcTransport::set_video_inlet(std::function<void(node::ReceivedVideoFrame)> inlet) {
  engine_->shared().set_video_inlet(std::move(inlet));
  return true;
}

// Called when a frame is queued, not when an inlet takes it.
void WebRtcTransport::set_waker(std::function<void()> waker) { engine_->shared().set_waker(std::move(waker)); }

base::Result<node::TransportStats> WebRtcTransport::stats() { return engine_->stats(); }

std::optional<node::ChannelQueueStats> WebRtcTransport::queue_stats() { return engine_->queue_stats(); }
std::optional<node::SendBacklog> WebRtcTransport::send_backlog() { return engine_->send_backlog(); }

std::vector<node::DepthSample> WebRtcTransport::take_depth_trail() { return engine_->take_depth_trail(); }

std::uint64_t WebRtcTransport::now_ns() { return engine_->now_ns(); }

base::Status WebRtcTransport::restart_ice() { return engine_->restart_ice(); }

// The engine closes its peer once, so destroying the object afterwards does not wait again.
void WebRtcTransport::close() { engine_->shutdown(); }

TransportRole WebRtcTransport::role() const { return engine_->role(); }

}  // namespace transport
