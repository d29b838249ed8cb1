/*
 * Moves datagrams between the wire and the upper stages, with the ICE agent in between. Inbound, a
 * datagram is counted and retyped by its first byte; STUN then ends at the agent, and the rest
 * goes up without its addresses. Outbound, records get the selected pair's addresses and leave as
 * raw packets. The agent's own packets and events are collected when the chain polls, stamped with
 * the latest time seen, because polling brings no time of its own. Pair statistics depend on the
 * pair id that event polling stores.
 */
#include "ice_handlers.hpp"

#include "base/log.hpp"
#include "handler_context.hpp"
#include "rtc/ice/demux.hpp"

namespace peerlink {

namespace {

// Counts one record against the selected pair. It does nothing until poll_event() has stored a
// pair id, so records handled between the agent's selection and that poll are missing from the
// pair's figures.
void count_pair(HandlerContext& ctx, const TaggedMessage& m, bool sent) {
  if (!ctx.selected_candidate_pair_id || !*ctx.selected_candidate_pair_id) return;
  auto it = ctx.stats->candidate_pairs.find(**ctx.selected_candidate_pair_id);
  if (it == ctx.stats->candidate_pairs.end()) return;
  const std::uint64_t length = message_length(m.message);
  if (sent) {
    it->second.packets_sent += 1;
    it->second.bytes_sent += length;
    it->second.last_packet_sent_timestamp = m.now;
  } else {
    it->second.packets_received += 1;
    it->second.bytes_received += length;
    it->second.last_packet_received_timestamp = m.now;
  }
}

}  // namespace

RTCIceConnectionState map_ice_state(rtc::ice::ConnectionState state) {
  using A = rtc::ice::ConnectionState;
  switch (state) {
    case A::New: return RTCIceConnectionState::New;
    case A::Checking: return RTCIceConnectionState::Checking;
    case A::Connected: return RTCIceConnectionState::Connected;
    case A::Completed: return RTCIceConnectionState::Completed;
    case A::Failed: return RTCIceConnectionState::Failed;
    case A::Disconnected: return RTCIceConnectionState::Disconnected;
    case A::Closed: return RTCIceConnectionState::Closed;
  }
  // Only a value outside the agent's enumerators gets here.
  return RTCIceConnectionState::Unspecified;
}

base::Status DemuxerHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  auto* raw = std::get_if<RawPacket>(&message.message);
  if (raw == nullptr) return {};  // only datagrams enter here
  // Counting comes before the length check, so an empty datagram adds one packet and 0 bytes.
  ctx.stats->transport.packets_received += 1;
  ctx.stats->transport.bytes_received += raw->bytes.size();
  // Must precede the classification, which reads the first byte.
  if (raw->bytes.empty()) {
    base::diag("peerlink::peer_connection::handler::demuxer: ", "drop invalid packet due to zero length");
    return {};
  }
  // Each case builds the new record from the moved bytes before the assignment replaces the
  // variant's content. After it, `raw` no longer points to a live packet and must not be used.
  switch (rtc::ice::classify_packet(raw->bytes[0])) {
    case rtc::ice::PacketKind::Dtls: message.message = DtlsRecord{std::move(raw->bytes)}; break;
    case rtc::ice::PacketKind::Rtp: message.message = SrtpPacket{std::move(raw->bytes)}; break;
    case rtc::ice::PacketKind::Stun: message.message = StunPacket{std::move(raw->bytes)}; break;
  }
  read_out_.push_back(std::move(message));
  return {};
}

base::Status DemuxerHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  // The variant holds one alternative at a time, so at most one of these tests sets the pointer.
  base::Bytes* bytes = nullptr;
  if (auto* p = std::get_if<RawPacket>(&message.message)) bytes = &p->bytes;
  if (auto* p = std::get_if<StunPacket>(&message.message)) bytes = &p->bytes;
  if (auto* p = std::get_if<DtlsRecord>(&message.message)) bytes = &p->bytes;
  if (auto* p = std::get_if<SrtpPacket>(&message.message)) bytes = &p->bytes;
  if (bytes == nullptr) return {};  // a record that was never framed for the wire: dropped
  ctx.stats->transport.packets_sent += 1;
  // The size has to be read before the bytes are moved out below.
  ctx.stats->transport.bytes_sent += bytes->size();
  write_out_.push_back(TaggedMessage{message.now, message.transport, RawPacket{std::move(*bytes)}, message.departure});
  return {};
}

base::Status IceHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  // The clock only moves forward: after 100, a record stamped 90 leaves it at 100.
  if (message.now > last_now_) last_now_ = message.now;
  if (auto* stun = std::get_if<StunPacket>(&message.message)) {
    // STUN stops here whether or not the agent accepts it, and is not counted for the pair. Any
    // reply is picked up by poll_write().
    return ctx.ice->agent.handle_receive(
        message.now, rtc::ice::Datagram{message.transport.local_addr, message.transport.peer_addr, stun->bytes});
  }
  if (!ctx.ice->agent.selected_pair()) return {};  // nothing but STUN passes before a pair is selected
  count_pair(ctx, message, false);
  // Later stages see no real addresses, so a change of pair does not concern them; handle_write()
  // fills them in again.
  message.transport = TransportContext::placeholder();
  read_out_.push_back(std::move(message));
  return {};
}

base::Status IceHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  // Asked anew for each record, so a newly selected pair applies from the next record on. Without
  // a pair the record is dropped and the status is still success.
  auto pair = ctx.ice->agent.selected_pair();
  if (!pair) return {};
  message.transport.local_addr = pair->local_address;
  message.transport.peer_addr = pair->remote_address;
  message.transport.transport_protocol =
      rtc::ice::is_tcp(pair->local.network_type) ? TransportProtocol::Tcp : TransportProtocol::Udp;
  count_pair(ctx, message, true);
  write_out_.push_back(std::move(message));
  return {};
}

// Drains the agent behind records already queued, then hands out one per call. These packets carry
// the agent's own addresses and skip handle_write(), so connectivity checks can leave before a
// pair is selected and do not count for it.
std::optional<TaggedMessage> IceHandler::poll_write(HandlerContext& ctx) {
  while (auto t = ctx.ice->agent.poll_transmit()) {
    TransportContext transport;
    transport.local_addr = t->local;
    transport.peer_addr = t->remote;
    write_out_.push_back(TaggedMessage{last_now_, transport, StunPacket{std::move(t->data)}});
  }
  return pop(write_out_);
}

// Takes all waiting agent events at once but returns one per call. State and statistics can
// therefore run ahead of the events: with two state changes waiting, the first call already stores
// the second state while returning the first event.
std::optional<PipelineEvent> IceHandler::poll_event(HandlerContext& ctx) {
  while (auto e = ctx.ice->agent.poll_event()) {
    if (auto* s = std::get_if<rtc::ice::StateChanged>(&*e)) {
      const RTCIceConnectionState mapped = map_ice_state(s->state);
      ctx.ice->connection_state = mapped;
      ctx.stats->transport.ice_state = static_cast<std::uint8_t>(mapped);
      event_out_.push_back(PipelineEvent{last_now_, PeerConnectionEventRecord{IceConnectionStateChange{mapped}}});
    } else if (auto* p = std::get_if<rtc::ice::SelectedPairChanged>(&*e)) {
      auto& pair = ctx.stats->candidate_pair_entry(p->local.id, p->remote.id);
      pair.nominated = true;
      pair.state = 5;  // succeeded
      const std::string id = StatsAccumulator::candidate_pair_id(p->local.id, p->remote.id);
      *ctx.selected_candidate_pair_id = id;
      ctx.stats->transport.selected_candidate_pair_id = id;
      ctx.stats->transport.selected_candidate_pair_changes += 1;
      event_out_.push_back(PipelineEvent{last_now_, SelectedCandidatePairChange{}});
    } else if (auto* r = std::get_if<rtc::ice::RoleChanged>(&*e)) {
      // Controlling gives 2 - 1 = 1, controlled 2 - 0 = 2. A role change updates the statistics
      // only and queues no chain event.
      ctx.stats->transport.ice_role = static_cast<std::uint8_t>(2 - (r->controlling ? 1 : 0));
    }
  }
  if (event_out_.empty()) return std::nullopt;
  PipelineEvent e = std::move(event_out_.front());
  event_out_.pop_front();
  return e;
}

base::Status IceHandler::handle_timeout(base::Instant now, HandlerContext& ctx) {
  // Set first, so that packets and events the timeout produces are stamped with its time when
  // polled.
  if (now > last_now_) last_now_ = now;
  ctx.ice->agent.handle_timeout(now);
  return {};
}

std::optional<base::Instant> IceHandler::poll_timeout(const HandlerContext& ctx) const {
  return ctx.ice->agent.poll_timeout();
}

}  // namespace peerlink
