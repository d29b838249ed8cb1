/*
 * Drives the handler chain and sorts what leaves it into queues for the owner. Incoming datagrams
 * run up the chain at once, whereas outgoing messages wait in a queue until a write pass turns
 * them into datagrams. Timeouts and resumed data-channel streams start read passes without input,
 * so polling one queue can also fill another. Each entry point that starts a pass itself first
 * asks the owner for a fresh context.
 */
#include "packet_pipeline.hpp"

#include "dtls_handler.hpp"
#include "ice_handlers.hpp"
#include "srtp_handler.hpp"

namespace peerlink::detail {

namespace {

// The constructor picks stages out of this list by position, so adding, removing or moving one
// means adjusting the indices there.
std::vector<std::unique_ptr<Handler>> read_order() {
  std::vector<std::unique_ptr<Handler>> stages;
  stages.push_back(std::make_unique<DemuxerHandler>());
  stages.push_back(std::make_unique<IceHandler>());
  stages.push_back(std::make_unique<DtlsHandler>());
  stages.push_back(std::make_unique<SctpHandler>());
  stages.push_back(std::make_unique<DataChannelHandler>());
  stages.push_back(std::make_unique<SrtpHandler>());
  stages.push_back(std::make_unique<InterceptorHandler>());
  stages.push_back(std::make_unique<EndpointHandler>());
  return stages;
}

template <typename T>
std::optional<T> pop_front(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

}  // namespace

PacketPipeline::PacketPipeline(std::function<HandlerContext()> context)
    : context_(std::move(context)), chain_(read_order()) {
  // Indices count from 0 in read_order(). static_cast does not check the type, so a wrong index
  // would be undefined behaviour rather than an error. The pointers refer to stages held by
  // chain_, which the pipeline owns and which cannot be copied along with it.
  sctp_ = static_cast<SctpHandler*>(&chain_.stage(3));
  data_channels_ = static_cast<DataChannelHandler*>(&chain_.stage(4));
  interceptor_stage_ = static_cast<InterceptorHandler*>(&chain_.stage(6));
}

// Sorts the messages that left the top of the chain into the media and data-channel queues, in
// arrival order. Anything that is neither a track packet nor an application message is dropped.
void PacketPipeline::deliver_reads(std::vector<TaggedMessage> finals) {
  for (auto& m : finals) {
    if (auto* track = std::get_if<TrackPacket>(&m.message)) {
      if (auto* rtp = std::get_if<rtc::rtp::Packet>(&track->packet)) {
        media_read_.push_back(RTCMessage{m.now, RtpPacketMessage{std::move(track->track_id), std::move(*rtp)}});
      } else {
        media_read_.push_back(RTCMessage{
            m.now, RtcpPacketMessage{std::move(track->track_id),
                                     std::move(std::get<std::vector<rtc::rtcp::Packet>>(track->packet))}});
      }
    } else if (auto* app = std::get_if<ApplicationMessage>(&m.message)) {
      // Only payloads are queued here; open and close notifications do not reach the data-channel
      // queue.
      if (app->kind == DataChannelEventKind::Message) {
        data_channel_read_.push_back(RTCMessage{m.now, DataChannelPayload{app->data_channel_id, std::move(app->message)}});
      }
    }
  }
}

void PacketPipeline::handle_read(TaggedDatagram datagram) {
  note_time(datagram.now);
  auto ctx = context_();
  deliver_reads(chain_.run_read(TaggedMessage{datagram.now, datagram.transport, RawPacket{std::move(datagram.bytes)}}, ctx));
}

// Only queues; the message enters the chain at the next flush_writes(). A media message's track id
// is not passed on, just its packets.
void PacketPipeline::handle_write(RTCMessage message) {
  const TransportContext placeholder = TransportContext::placeholder();
  if (auto* rtp = std::get_if<RtpPacketMessage>(&message.payload)) {
    write_input_.push_back(media_message(message.now, placeholder, std::move(rtp->packet)));
  } else if (auto* rtcp = std::get_if<RtcpPacketMessage>(&message.payload)) {
    write_input_.push_back(media_message(message.now, placeholder, std::move(rtcp->packets)));
  } else {
    auto& dc = std::get<DataChannelPayload>(message.payload);
    write_input_.push_back(TaggedMessage{message.now, placeholder,
                                         ApplicationMessage{dc.data_channel_id, DataChannelEventKind::Message, std::move(dc.message)}});
  }
}

base::Status PacketPipeline::handle_timeout(base::Instant now) {
  note_time(now);
  auto ctx = context_();
  base::Status status = chain_.handle_timeout(now, ctx);
  // Records the timers made ready for the read path (parked SCTP messages) move up now.
  ctx = context_();
  // Runs even when a stage reported an error above, so messages that became ready are not held
  // back by it.
  handle_ready(ctx);
  return status;
}

void PacketPipeline::flush_writes(HandlerContext& ctx) {
  for (auto& m : chain_.run_write(write_input_, ctx)) {
    // Only raw packets can be sent; another kind of message leaving the write path is not queued.
    if (auto* raw = std::get_if<RawPacket>(&m.message)) {
      outbound_.push_back(TaggedDatagram{m.now, m.transport, std::move(raw->bytes), m.departure});
    }
  }
}

// A write pass runs on every call, even with datagrams still queued, and new ones line up behind
// the older ones, so sending order is kept.
std::optional<TaggedDatagram> PacketPipeline::poll_transmit() {
  auto ctx = context_();
  flush_writes(ctx);
  return pop_front(outbound_);
}

std::vector<PipelineEvent> PacketPipeline::poll_events() {
  auto ctx = context_();
  return chain_.run_event(pending_events_, ctx);
}

std::optional<RTCMessage> PacketPipeline::poll_read() { return pop_front(media_read_); }

std::optional<RTCMessage> PacketPipeline::poll_data_channel_read(bool may_resume) {
  // Room again: streams parked by the read budget move on.
  if (data_channel_read_.empty() && may_resume && sctp_->parked_streams() > 0) {
    auto ctx = context_();
    handle_ready(ctx);
  }
  return pop_front(data_channel_read_);
}

std::optional<base::Instant> PacketPipeline::poll_timeout() {
  auto ctx = context_();
  return chain_.poll_timeout(ctx);
}

}  // namespace peerlink::detail
