// The records that cross the boundary between a peer connection and the driver that owns its socket
// and timer: datagrams with their addresses, and the application messages the peer connection takes
// for sending and hands over after receiving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "peerlink/data_channel.hpp"
#include "rtc/rtcp/packet.hpp"
#include "rtc/rtp/packet.hpp"
#include "rtc/stun/socket_address.hpp"

namespace peerlink {

enum class TransportProtocol : std::uint8_t { Udp, Tcp };
const char* to_string(TransportProtocol protocol);  // "UDP", "TCP"

enum class EcnCodepoint : std::uint8_t { Ect0, Ect1, Ce };

struct TransportContext {
  rtc::stun::SocketAddress local_addr;
  rtc::stun::SocketAddress peer_addr;
  TransportProtocol transport_protocol = TransportProtocol::Udp;
  std::optional<EcnCodepoint> ecn;

  // placeholder() is 127.0.0.1:0 to 127.0.0.1:65535 over UDP without ECN: the context of messages
  // inside the peer connection before ICE gives them the selected pair's addresses.
  static TransportContext placeholder();
  bool operator==(const TransportContext&) const = default;
};

// A datagram in either direction. On read `now` is when it arrived and the context says where it
// arrived (local_addr) and who sent it (peer_addr); on write the context says which local socket
// sends it (local_addr) and where to (peer_addr), and `departure`, when present, asks the driver to
// report the time the datagram reached the socket (RTCPeerConnection::handle_departure).
struct TaggedDatagram {
  TaggedDatagram() = default;
  TaggedDatagram(base::Instant now_in, TransportContext transport_in, base::Bytes bytes_in,
                 std::optional<std::uint64_t> departure_in = std::nullopt)
      : now(now_in), transport(std::move(transport_in)), bytes(std::move(bytes_in)), departure(departure_in) {}

  base::Instant now{};
  TransportContext transport;
  base::Bytes bytes;
  std::optional<std::uint64_t> departure;
};

// Application messages. A media message names its track; a data-channel message its channel.
struct RtpPacketMessage {
  std::string track_id;
  rtc::rtp::Packet packet;
};
struct RtcpPacketMessage {
  std::string track_id;
  std::vector<rtc::rtcp::Packet> packets;
};
struct DataChannelPayload {
  RTCDataChannelId data_channel_id = 0;
  RTCDataChannelMessage message;
};

struct RTCMessage {
  base::Instant now{};
  std::variant<RtpPacketMessage, RtcpPacketMessage, DataChannelPayload> payload;
};

}  // namespace peerlink
