/*
 * Translates peer connection callbacks into events on the shared record, or into work on the
 * executor for channels and tracks. It keeps no state of its own between calls: the queues, the
 * record and the frame-id atomic are shared with the engine, which reads the events by polling.
 */
#include "transport_event_handler.hpp"

#include <string>
#include <utility>

#include "channel_tasks.hpp"
#include "transport_rules.hpp"
#include "video_tasks.hpp"

namespace transport {

// The executor is held by plain reference and must outlive the calls made to this handler.
TransportEventHandler::TransportEventHandler(Executor& executor, NowFn now, std::shared_ptr<TransportShared> shared,
                                             ChannelQueues queues, std::shared_ptr<std::atomic<std::uint8_t>> frame_id_ext_id)
    : executor_(executor), now_(std::move(now)), shared_(std::move(shared)), queues_(std::move(queues)), frame_id_ext_id_(std::move(frame_id_ext_id)) {}

void TransportEventHandler::on_local_candidate(LocalCandidateInfo candidate) {
  constexpr std::uint8_t kRelay = 4;
  if (candidate.type == kRelay) {
    shared_->push_event(node::TransportEvent::Error{"relayed ICE candidate gathered (TURN is forbidden in MVP)"});
    return;
  }
  if (!candidate.init.ok()) return;  // a candidate without a line form cannot be signalled
  CandidateInit& init = candidate.init.value();
  std::optional<std::string> mid;
  // An empty mid is reported as absent, so the reader has one case to handle; the line index is
  // passed on unchanged.
  if (init.sdp_mid && !init.sdp_mid->empty()) mid = std::move(init.sdp_mid);
  shared_->push_event(node::TransportEvent::LocalCandidate{std::move(init.candidate), std::move(mid), init.sdp_mline_index});
}

void TransportEventHandler::on_connection_state(std::uint8_t peer_connection_state,
                                                std::optional<base::Duration> silent_for) {
  const auto state = static_cast<PeerConnectionState>(peer_connection_state);
  const node::TransportState reported = transport_state_of(state);
  // The silence length has meaning only for a disconnection, so it is dropped for other states.
  if (reported != node::TransportState::Disconnected) silent_for.reset();
  shared_->push_event(node::TransportEvent::StateChanged{reported, silent_for});
  // Pushed second, so the reader sees the state change before the error.
  if (state == PeerConnectionState::Failed) shared_->push_event(node::TransportEvent::Error{"peer connection failed"});
}

void TransportEventHandler::on_data_channel(std::shared_ptr<DataChannelHandle> channel) {
  for (const auto& queue : queues_) {
    if (channel->label() == protocol::to_string(queue->spec().kind)) {
      // attach_channel() consumes the pointer; this copy remains for closing a refused channel.
      auto kept = channel;
      // A second channel with a label already attached is refused, like an unknown one.
      if (!attach_channel(executor_, queue, shared_, std::move(channel))) kept->close();
      return;
    }
  }
  shared_->push_event(node::TransportEvent::Error{"unexpected data channel label " + channel->label()});
  channel->close();
}

void TransportEventHandler::on_track(std::shared_ptr<RemoteTrack> track) {
  // Passes the atomic itself, not its present value, since apply_answer() may store the id later.
  start_video_receive(executor_, now_, shared_, frame_id_ext_id_, std::move(track));
}

}  // namespace transport
