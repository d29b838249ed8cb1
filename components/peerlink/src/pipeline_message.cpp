/*
 * Builds, names and measures the messages that pass between pipeline stages. A decoded packet
 * enters through a media_message() overload, which wraps it as DecodedMedia, while kind_name() and
 * message_length() read a message by whichever alternative its variant holds. Both depend on the
 * alternatives declared for PipelineMessage, so a change there has to be carried through here.
 */
#include "pipeline_message.hpp"

namespace peerlink {

const char* to_string(TransportProtocol protocol) { return protocol == TransportProtocol::Tcp ? "TCP" : "UDP"; }

TransportContext TransportContext::placeholder() {
  TransportContext c;
  // Ports 0 and 65535 keep the two loopback ends distinct.
  c.local_addr = rtc::stun::SocketAddress::from_ip_port("127.0.0.1", 0).value();
  c.peer_addr = rtc::stun::SocketAddress::from_ip_port("127.0.0.1", 65535).value();
  return c;
}

TaggedMessage media_message(base::Instant now, const TransportContext& transport, rtc::rtp::Packet packet) {
  TaggedMessage m{now, transport, RawPacket{}};
  // The record starts as an empty RawPacket, then both variant levels are built in place, so the
  // packet is moved once into its final slot.
  m.message.emplace<DecodedMedia>().packet.emplace<rtc::rtp::Packet>(std::move(packet));
  return m;
}

TaggedMessage media_message(base::Instant now, const TransportContext& transport, std::vector<rtc::rtcp::Packet> packets) {
  TaggedMessage m{now, transport, RawPacket{}};
  m.message.emplace<DecodedMedia>().packet.emplace<std::vector<rtc::rtcp::Packet>>(std::move(packets));
  return m;
}

TaggedMessage media_message(base::Instant now, const TransportContext& transport, MediaPacket packet) {
  // The moved value is an exact match for the overload of its own type, so this call does not come
  // back here.
  if (auto* rtp = std::get_if<rtc::rtp::Packet>(&packet)) return media_message(now, transport, std::move(*rtp));
  return media_message(now, transport, std::move(std::get<std::vector<rtc::rtcp::Packet>>(packet)));
}

const char* kind_name(const PipelineMessage& message) {
  // Indexed by variant position, so the order must equal that of PipelineMessage: a DtlsRecord has
  // index 2 and yields the third name.
  static const char* const kNames[] = {"RawPacket",          "StunPacket", "DtlsRecord",   "DataChannelMessage",
                                       "ApplicationMessage", "SrtpPacket", "DecodedMedia", "TrackPacket"};
  return kNames[message.index()];
}

namespace {

std::size_t media_size(const MediaPacket& packet) {
  if (const auto* rtp = std::get_if<rtc::rtp::Packet>(&packet)) return rtp->marshal_size();
  // RTCP is measured by marshalling the whole compound and discarding the bytes, so the call costs
  // a full encode.
  return rtc::rtcp::marshal(std::get<std::vector<rtc::rtcp::Packet>>(packet)).size();
}

}  // namespace

std::size_t message_length(const PipelineMessage& message) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RawPacket> || std::is_same_v<T, StunPacket> || std::is_same_v<T, DtlsRecord> ||
                      std::is_same_v<T, SrtpPacket>) {
          return m.bytes.size();
        } else if constexpr (std::is_same_v<T, DataChannelMessage>) {
          return m.payload.size();
        } else if constexpr (std::is_same_v<T, ApplicationMessage>) {
          // Open and Close events carry no payload and count as 0.
          return m.kind == DataChannelEventKind::Message ? m.message.data.size() : 0;
        } else {
          // DecodedMedia and TrackPacket land here; a new alternative without a packet member
          // would fail to compile.
          return media_size(m.packet);
        }
      },
      message);
}

}  // namespace peerlink
