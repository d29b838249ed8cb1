/*
 * Last stage logic for incoming traffic: it ties decoded media to a track and turns data channel
 * records into messages or events. handle_read sorts each record by type; RTP and RTCP go to their
 * own methods, which find the track by SSRC among the transceivers in the context. A retransmitted
 * RTP packet is first rewritten into the packet it repairs, so that the track lookup and the
 * statistics see the primary stream. Results wait in read_out_ and event_out_ until polled, and
 * media that matches no track is dropped silently.
 */
#include "base/log.hpp"
#include "fmtp.hpp"
#include "handler_context.hpp"
#include "media_handlers.hpp"

namespace peerlink {

// Two lookups must both succeed: a binding that pairs `ssrc` with a primary SSRC, then a
// "video/rtx" codec of the same receiver whose apt names the primary payload type. With a binding
// of 1111 to RTX 2222 and payload type 97 carrying "apt=96", the input (2222, 97) gives (1111,
// 96).
std::optional<std::pair<std::uint32_t, std::uint8_t>> resolve_rtx(std::vector<RtpTransceiver>& transceivers,
                                                                  const MediaEngine& engine, std::uint32_t ssrc,
                                                                  std::uint8_t payload_type) {
  for (auto& t : transceivers) {
    if (!t.receiver) continue;
    const SsrcBinding* binding = nullptr;
    for (const auto& b : t.receiver->ssrc_bindings) {
      // A binding whose primary SSRC is not yet set is passed over, which is what allows the
      // dereference of binding->ssrc below.
      if (b.ssrc && b.rtx_ssrc == ssrc) {
        binding = &b;
        break;
      }
    }
    if (binding == nullptr) continue;
    for (const auto& codec : t.receiver->get_parameters(engine).codecs) {
      if (codec.payload_type != payload_type || !equals_ignoring_case(codec.mime_type, "video/rtx")) continue;
      if (auto apt = parse_fmtp(codec.mime_type, codec.sdp_fmtp_line).parameter("apt")) {
        auto parsed = parse_unsigned_decimal(*apt, 255);
        // An apt that is not a number in 0..255 does not end the search; the remaining codecs and
        // transceivers are still tried.
        if (parsed.value) return std::pair{*binding->ssrc, static_cast<std::uint8_t>(*parsed.value)};
      }
    }
  }
  return std::nullopt;
}

namespace {

// Receivers are searched before senders, so an SSRC present on both sides resolves to the
// receiving track.
std::optional<std::string> track_for_ssrc(const std::vector<RtpTransceiver>& transceivers, std::uint32_t ssrc,
                                          bool senders_too) {
  for (const auto& t : transceivers) {
    if (!t.receiver) continue;
    for (const auto& e : t.receiver->encodings) {
      if (e.ssrc == ssrc) return t.receiver->track_id;
    }
  }
  if (senders_too) {
    for (const auto& t : transceivers) {
      if (!t.sender) continue;
      for (const auto& e : t.sender->track.encodings) {
        if (e.ssrc == ssrc) return t.sender->track.id;
      }
    }
  }
  return std::nullopt;
}

// unwrap_rtx(): an RTX packet becomes the packet it repairs: the original SSRC, payload type and
// sequence number (the payload's first two bytes), without padding. False for a packet too short to
// carry the sequence number.
bool unwrap_rtx(rtc::rtp::Packet& packet, std::uint32_t ssrc, std::uint8_t payload_type) {
  if (packet.payload.size() < 2) return false;
  auto& h = packet.header;
  h.ssrc = ssrc;
  h.payload_type = payload_type;
  // Big-endian, so bytes 0x12 0x34 give 0x1234 (4660). They must be read before the erase below
  // removes them.
  h.sequence_number = static_cast<std::uint16_t>((packet.payload[0] << 8) | packet.payload[1]);
  packet.padding_size = 0;
  packet.payload.erase(packet.payload.begin(), packet.payload.begin() + 2);
  return true;
}

}  // namespace

base::Status EndpointHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  if (auto* media = std::get_if<DecodedMedia>(&message.message)) {
    if (std::holds_alternative<rtc::rtp::Packet>(media->packet)) {
      read_rtp(std::move(message), ctx);
    } else {
      read_rtcp(std::move(message), ctx);
    }
    return {};
  }
  if (auto* app = std::get_if<ApplicationMessage>(&message.message)) {
    switch (app->kind) {
      case DataChannelEventKind::Open: {
        // The channel may be absent from the registry; the event is then still raised, with
        // by_peer false.
        const DataChannelEntry* entry = ctx.registry->find(app->data_channel_id);
        const bool by_peer = entry != nullptr && entry->opened_by_peer;
        event_out_.push_back(PipelineEvent{message.now, PeerConnectionEventRecord{OnOpen{app->data_channel_id, by_peer}}});
        return {};
      }
      case DataChannelEventKind::Message: read_out_.push_back(std::move(message)); return {};
      case DataChannelEventKind::Close:
        event_out_.push_back(PipelineEvent{message.now, PeerConnectionEventRecord{OnClose{app->data_channel_id}}});
        return {};
    }
  }
  base::diag("peerlink::peer_connection::handler::endpoint: ",
             std::string("drop unsupported message ") + kind_name(message.message));
  return {};
}

void EndpointHandler::read_rtp(TaggedMessage message, HandlerContext& ctx) {
  auto& media = std::get<DecodedMedia>(message.message);
  auto& packet = std::get<rtc::rtp::Packet>(media.packet);
  auto& h = packet.header;
  if (auto rtx = resolve_rtx(*ctx.transceivers, *ctx.media_engine, h.ssrc, h.payload_type)) {
    if (!unwrap_rtx(packet, rtx->first, rtx->second)) return;
  }
  // Needs the SSRC as rewritten above. Senders are left out, since incoming RTP can only belong to
  // a received track.
  auto track = track_for_ssrc(*ctx.transceivers, h.ssrc, false);
  if (!track) return;
  // Counted after unwrapping, so the two sequence number bytes of a repair packet are not in
  // bytes_received, and before the packet is moved away below.
  if (auto* in = ctx.stats->find_inbound(h.ssrc)) {
    in->header_bytes_received += h.marshal_size();
    in->packets_received += 1;
    in->bytes_received += packet.payload.size();
    in->last_packet_received_timestamp = message.now;
  }
  // `media` lives inside message.message; the TrackPacket is fully built from it before the
  // assignment replaces it, so neither `media` nor `h` may be used afterwards.
  message.message = TrackPacket{std::move(*track), std::move(media.packet)};
  read_out_.push_back(std::move(message));
}

void EndpointHandler::read_rtcp(TaggedMessage message, HandlerContext& ctx) {
  auto& media = std::get<DecodedMedia>(message.message);
  const auto& packets = std::get<std::vector<rtc::rtcp::Packet>>(media.packet);
  if (packets.empty()) return;
  // The first destination of the first packet picks the track for the whole compound, which is
  // forwarded undivided.
  const auto destinations = rtc::rtcp::destination_ssrcs(packets.front());
  if (destinations.empty()) return;
  // Senders count here, because RTCP from the peer also reports on the streams sent to it.
  auto track = track_for_ssrc(*ctx.transceivers, destinations.front(), true);
  if (!track) return;
  message.message = TrackPacket{std::move(*track), std::move(media.packet)};
  read_out_.push_back(std::move(message));
}

}  // namespace peerlink
