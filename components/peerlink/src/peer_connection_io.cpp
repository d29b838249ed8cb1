// The driver's side of a peer connection: datagrams and messages in, datagrams, messages and events
// out, timers.
#include "peer_connection_core.hpp"

namespace peerlink::detail {

void PeerConnectionCore::deliver_reads(std::vector<TaggedMessage> finals) {
  for (auto& m : finals) {
    if (auto* track = std::get_if<TrackPacket>(&m.message)) {
      if (auto* rtp = std::get_if<rtc::rtp::Packet>(&track->packet)) {
        media_read.push_back(RTCMessage{m.now, RtpPacketMessage{std::move(track->track_id), std::move(*rtp)}});
      } else {
        media_read.push_back(RTCMessage{
            m.now, RtcpPacketMessage{std::move(track->track_id),
                                     std::move(std::get<std::vector<rtc::rtcp::Packet>>(track->packet))}});
      }
    } else if (auto* app = std::get_if<ApplicationMessage>(&m.message)) {
      if (app->kind == DataChannelEventKind::Message) {
        data_channel_read.push_back(RTCMessage{m.now, DataChannelPayload{app->data_channel_id, std::move(app->message)}});
      }
    }
  }
}

void PeerConnectionCore::handle_read(TaggedDatagram datagram) {
  if (closed()) return;
  if (datagram.now > last_now) last_now = datagram.now;
  auto ctx = context();
  deliver_reads(chain.run_read(TaggedMessage{datagram.now, datagram.transport, RawPacket{std::move(datagram.bytes)}}, ctx));
}

void PeerConnectionCore::handle_write(RTCMessage message) {
  if (closed()) return;
  const TransportContext placeholder = TransportContext::placeholder();
  if (auto* rtp = std::get_if<RtpPacketMessage>(&message.payload)) {
    write_input.push_back(media_message(message.now, placeholder, std::move(rtp->packet)));
  } else if (auto* rtcp = std::get_if<RtcpPacketMessage>(&message.payload)) {
    write_input.push_back(media_message(message.now, placeholder, std::move(rtcp->packets)));
  } else {
    auto& dc = std::get<DataChannelPayload>(message.payload);
    write_input.push_back(TaggedMessage{message.now, placeholder,
                                        ApplicationMessage{dc.data_channel_id, DataChannelEventKind::Message, std::move(dc.message)}});
  }
}

std::optional<TaggedDatagram> PeerConnectionCore::poll_write() {
  auto ctx = context();
  for (auto& m : chain.run_write(write_input, ctx)) {
    if (auto* raw = std::get_if<RawPacket>(&m.message)) {
      outbound.push_back(TaggedDatagram{m.now, m.transport, std::move(raw->bytes)});
    }
  }
  if (outbound.empty()) return std::nullopt;
  TaggedDatagram d = std::move(outbound.front());
  outbound.pop_front();
  return d;
}

std::optional<RTCPeerConnectionEvent> PeerConnectionCore::poll_event() {
  auto ctx = context();
  for (auto& e : chain.run_event(pending_events, ctx)) {
    if (auto* record = std::get_if<PeerConnectionEventRecord>(&e.kind)) {
      if (std::holds_alternative<IceConnectionStateChange>(record->event)) update_connection_state();
      queue(std::move(record->event));
    } else if (std::holds_alternative<DtlsHandshakeComplete>(e.kind) ||
               std::holds_alternative<DtlsTransportStateChange>(e.kind)) {
      update_connection_state();
    }
  }
  if (events.empty()) return std::nullopt;
  RTCPeerConnectionEvent e = std::move(events.front());
  events.pop_front();
  return e;
}

std::optional<RTCMessage> PeerConnectionCore::poll_read() {
  if (media_read.empty()) return std::nullopt;
  RTCMessage m = std::move(media_read.front());
  media_read.pop_front();
  return m;
}

std::optional<RTCMessage> PeerConnectionCore::poll_data_channel_read() {
  if (data_channel_read.empty()) {
    // Room again: streams parked by the read budget move on.
    if (sctp->parked_streams() > 0 && !closed()) {
      auto ctx = context();
      deliver_reads(chain.run_read(std::nullopt, ctx));
    }
    if (data_channel_read.empty()) return std::nullopt;
  }
  RTCMessage m = std::move(data_channel_read.front());
  data_channel_read.pop_front();
  return m;
}

base::Status PeerConnectionCore::handle_timeout(base::Instant now) {
  if (closed()) return {};
  if (now > last_now) last_now = now;
  auto ctx = context();
  base::Status status = chain.handle_timeout(now, ctx);
  // Records the timers made ready for the read path (parked SCTP messages) move up now.
  ctx = context();
  deliver_reads(chain.run_read(std::nullopt, ctx));
  return status;
}

std::optional<base::Instant> PeerConnectionCore::poll_timeout() {
  if (closed()) return std::nullopt;
  auto ctx = context();
  return chain.poll_timeout(ctx);
}

}  // namespace peerlink::detail
