/*
 * Converts data channel control messages to bytes and back, and maps a channel's reliability
 * options to their wire form and on to SCTP stream settings. Encoding visits the message variant
 * with one writer overload per message kind. Parsing dispatches on the first byte, the message
 * type, and reads the rest as the body. Integers travel high byte first, and nothing here keeps
 * state between calls.
 */
#include "rtc/datachannel/dcep.hpp"

#include <algorithm>

namespace rtc::datachannel {
namespace {

// Callers count only the part they were checking: an OPEN payload of 9 bytes reports 11 expected
// and 8 actual, because the type byte is already cut off.
base::Error too_short(std::size_t expected, std::size_t actual) {
  return base::invalid_input("DataChannel message is not long enough to determine type: (expected: " +
                             std::to_string(expected) + ", actual: " + std::to_string(actual) + ")");
}

void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Does no bounds check of its own, so callers must first make sure that at + 1 lies inside the
// view.
std::uint16_t get16(base::ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}
// The high half is widened before the shift; a promoted 16-bit value is a signed int, and shifting
// it by 16 could run into the sign bit.
std::uint32_t get32(base::ByteView in, std::size_t at) {
  return static_cast<std::uint32_t>(get16(in, at)) << 16 | get16(in, at + 2);
}

// Asked before the byte is cast to ChannelType, so that a parsed OPEN holds one of these six
// values.
bool known_channel_type(std::uint8_t value) {
  switch (value) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
    default: return false;
  }
}

struct Encoder {
  base::Bytes out;
  void operator()(const ThresholdControl& m) {
    out.push_back(static_cast<std::uint8_t>(MessageType::Threshold));
    out.push_back(m.high ? 1 : 0);
    put32(out, m.value);
  }
  void operator()(const CloseControl&) { out.push_back(static_cast<std::uint8_t>(MessageType::Close)); }
  void operator()(const DataChannelAck&) { out.push_back(static_cast<std::uint8_t>(MessageType::Ack)); }
  void operator()(const DataChannelOpen& m) {
    // The length fields are 16 bits wide, so longer strings are cut to 65535 bytes, and the
    // written length then matches the bytes that follow.
    const std::size_t label = std::min<std::size_t>(m.label.size(), 0xFFFF);
    const std::size_t protocol = std::min<std::size_t>(m.protocol.size(), 0xFFFF);
    out.push_back(static_cast<std::uint8_t>(MessageType::Open));
    out.push_back(static_cast<std::uint8_t>(m.channel_type));
    put16(out, m.priority);
    put32(out, m.reliability_parameter);
    put16(out, static_cast<std::uint16_t>(label));
    put16(out, static_cast<std::uint16_t>(protocol));
    out.insert(out.end(), m.label.begin(), m.label.begin() + static_cast<std::ptrdiff_t>(label));
    out.insert(out.end(), m.protocol.begin(), m.protocol.begin() + static_cast<std::ptrdiff_t>(protocol));
  }
};

// Offsets in the body: channel type 0, priority 1, reliability parameter 3, label length 7,
// protocol length 9, then the two strings from 11.
base::Result<DcepMessage> parse_open(base::ByteView body) {
  constexpr std::size_t kFixed = 11;  // type-specific header after the message type byte
  if (body.size() < kFixed) return too_short(kFixed, body.size());
  if (!known_channel_type(body[0])) return base::invalid_input("Unknown ChannelType " + std::to_string(body[0]));
  DataChannelOpen open;
  open.channel_type = static_cast<ChannelType>(body[0]);
  open.priority = get16(body, 1);
  open.reliability_parameter = get32(body, 3);
  const std::size_t label = get16(body, 7);
  const std::size_t protocol = get16(body, 9);
  const base::ByteView rest = body.subspan(kFixed);
  // The sum is at most 131070 and cannot wrap. Bytes after the two strings are ignored.
  if (rest.size() < label + protocol) return too_short(label + protocol, rest.size());
  open.label.assign(reinterpret_cast<const char*>(rest.data()), label);
  open.protocol.assign(reinterpret_cast<const char*>(rest.data()) + label, protocol);
  return DcepMessage{std::move(open)};
}

}  // namespace

const char* to_string(ChannelType type) {
  switch (type) {
    case ChannelType::Reliable: return "reliable";
    case ChannelType::ReliableUnordered: return "reliable unordered";
    case ChannelType::PartialReliableRexmit: return "partial reliable rexmit";
    case ChannelType::PartialReliableRexmitUnordered: return "partial reliable rexmit unordered";
    case ChannelType::PartialReliableTimed: return "partial reliable timed";
    case ChannelType::PartialReliableTimedUnordered: return "partial reliable timed unordered";
  }
  return "unknown";
}

bool is_unordered(ChannelType type) { return (static_cast<std::uint8_t>(type) & 0x80) != 0; }

base::Bytes encode(const DcepMessage& message) {
  Encoder encoder;
  std::visit(encoder, message);
  return std::move(encoder.out);
}

base::Result<DcepMessage> parse_dcep(base::ByteView payload) {
  if (payload.empty()) return too_short(1, 0);
  const base::ByteView body = payload.subspan(1);
  switch (payload[0]) {
    case 0x00:
      // A flag byte and a 32-bit value; a nonzero flag of whatever size reads as high, though the
      // encoder writes 1.
      if (body.size() < 5) return too_short(5, body.size());
      return DcepMessage{ThresholdControl{body[0] != 0, get32(body, 1)}};
    case 0x01: return DcepMessage{CloseControl{}};
    case 0x02: return DcepMessage{DataChannelAck{}};
    case 0x03: return parse_open(body);
    default: return base::invalid_input("Unknown MessageType " + std::to_string(payload[0]));
  }
}

ChannelReliability channel_type_for(bool ordered, std::optional<std::uint16_t> max_retransmits,
                                    std::optional<std::uint16_t> max_packet_lifetime) {
  ChannelReliability out;
  // Tests presence, not value: unordered with max_retransmits 0 gives
  // PartialReliableRexmitUnordered and parameter 0. If both limits are set, the lifetime is
  // ignored.
  if (max_retransmits) {
    out.type = ordered ? ChannelType::PartialReliableRexmit : ChannelType::PartialReliableRexmitUnordered;
    out.parameter = *max_retransmits;
  } else if (max_packet_lifetime) {
    out.type = ordered ? ChannelType::PartialReliableTimed : ChannelType::PartialReliableTimedUnordered;
    out.parameter = *max_packet_lifetime;
  } else {
    out.type = ordered ? ChannelType::Reliable : ChannelType::ReliableUnordered;
  }
  return out;
}

sctp::StreamReliability stream_reliability(ChannelType type, std::uint32_t parameter) {
  sctp::StreamReliability out;
  out.unordered = is_unordered(type);
  // Dropping the top bit lets 0x01 and 0x81 share a case, as ordering was already taken from that
  // bit.
  switch (static_cast<std::uint8_t>(type) & 0x7F) {
    case 0x01: out.type = sctp::ReliabilityType::Retransmits; out.value = parameter; break;
    case 0x02: out.type = sctp::ReliabilityType::Lifetime; out.value = parameter; break;
    default: out.type = sctp::ReliabilityType::Reliable; out.value = 0; break;
  }
  return out;
}

}  // namespace rtc::datachannel
