// Compound RTCP packets: the common header (RFC 3550 section 6.4.1) and dispatch by type.
#include <type_traits>

#include "byte_io.hpp"
#include "rtcp_codec.hpp"

namespace rtc::rtcp {
namespace {

// For types whose header field counts the entries in the body: the overload of detail::parse is
// picked by T, and a failed parse returns its error instead of a half-filled packet.
template <class T>
base::Result<Packet> parse_counted(std::uint8_t count, base::ByteView body) {
  T packet;
  ORV_TRY(detail::parse(count, body, packet));
  return Packet(std::move(packet));
}

// Feedback variant: the header field has already been used as the format to choose T, so the body
// parser does not need it.
template <class T>
base::Result<Packet> parse_feedback(base::ByteView body) {
  T packet;
  ORV_TRY(detail::parse(body, packet));
  return Packet(std::move(packet));
}

// For the two feedback types, count is a format number. A format not listed breaks out of the
// switch and ends up as a RawPacket, just like an unknown type, so neither is an error.
base::Result<Packet> parse_one(std::uint8_t type, std::uint8_t count, base::ByteView body) {
  switch (type) {
    case kSenderReportType: return parse_counted<SenderReport>(count, body);
    case kReceiverReportType: return parse_counted<ReceiverReport>(count, body);
    case kSourceDescriptionType: return parse_counted<SourceDescription>(count, body);
    case kGoodbyeType: return parse_counted<Goodbye>(count, body);
    case kTransportFeedbackType:
      if (count == kNackFormat) return parse_feedback<TransportLayerNack>(body);
      if (count == kTwccFormat) return parse_feedback<TransportLayerCc>(body);
      if (count == kCcfbFormat) return parse_feedback<CongestionControlFeedback>(body);
      break;
    case kPayloadFeedbackType:
      if (count == kPliFormat) return parse_feedback<PictureLossIndication>(body);
      if (count == kFirFormat) return parse_feedback<FullIntraRequest>(body);
      break;
    default: break;
  }
  // The body is copied because the view points into the caller's datagram, which the returned
  // packet may outlive.
  return Packet(RawPacket{type, count, base::Bytes(body.begin(), body.end())});
}

}  // namespace

base::Result<std::vector<Packet>> unmarshal(base::ByteView data) {
  if (data.empty()) return base::invalid_input("rtcp: empty packet");
  std::vector<Packet> out;
  rtc::detail::Reader r(data);
  // Each pass consumes at least the 4-byte header, so the loop ends even when a packet has a
  // length of 0.
  while (r.remaining() > 0) {
    std::uint8_t b0 = 0, type = 0;
    std::uint16_t words = 0;
    if (!r.u8(b0) || !r.u8(type) || !r.u16(words)) return base::invalid_input("rtcp: truncated header");
    if ((b0 >> 6) != 2) return base::invalid_input("rtcp: version is not 2");
    base::ByteView body;
    // The length field counts 32-bit words after the header, so 0 means an empty body and 2 means
    // 8 bytes.
    if (!r.bytes(static_cast<std::size_t>(words) * 4, body)) return base::invalid_input("rtcp: length overruns the packet");
    if (b0 & 0x20) {
      // The emptiness test must come first, as back() needs an element. The last byte counts
      // itself among the padding: an 8-byte body ending in 4 keeps its first 4 bytes, and one
      // ending in 9 is refused.
      if (body.empty() || body.back() == 0 || body.back() > body.size()) {
        return base::invalid_input("rtcp: padding count out of range");
      }
      body = body.first(body.size() - body.back());
    }
    ORV_ASSIGN_OR_RETURN(Packet packet, parse_one(type, b0 & 0x1F, body));
    out.push_back(std::move(packet));
  }
  return out;
}

// The final else covers the NACK, TransportLayerCc and CongestionControlFeedback alternatives. A
// new alternative added to Packet would land there too unless it gets its own branch.
std::uint8_t packet_type(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::uint8_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) return kSenderReportType;
        else if constexpr (std::is_same_v<T, ReceiverReport>) return kReceiverReportType;
        else if constexpr (std::is_same_v<T, SourceDescription>) return kSourceDescriptionType;
        else if constexpr (std::is_same_v<T, Goodbye>) return kGoodbyeType;
        else if constexpr (std::is_same_v<T, PictureLossIndication> || std::is_same_v<T, FullIntraRequest>)
          return kPayloadFeedbackType;
        else if constexpr (std::is_same_v<T, RawPacket>) return p.packet_type;
        else return kTransportFeedbackType;
      },
      packet);
}

base::Bytes marshal(std::span<const Packet> packets) {
  base::Bytes out;
  for (const auto& packet : packets) {
    const std::size_t start = out.size();
    // Reserves the header, which can only be filled in once the body writer has returned the count
    // and the body's size is known.
    out.resize(start + 4);
    const std::uint8_t count = std::visit([&](const auto& p) { return detail::write(p, out); }, packet);
    rtc::detail::pad_to_4(out);
    // Padding is part of the length and the header word is not: a packet starting at 8 whose body
    // ends at 18 is padded to 20, giving (20 - 8) / 4 - 1 = 2. Because each packet ends on a
    // multiple of 4, the next one starts on one.
    const std::size_t words = (out.size() - start) / 4 - 1;
    // 0x80 is version 2 with the padding bit clear. Padding stripped by unmarshal() is therefore
    // not restored when a packet is written again.
    out[start] = static_cast<std::uint8_t>(0x80 | (count & 0x1F));
    out[start + 1] = packet_type(packet);
    rtc::detail::set_u16_at(out, start + 2, static_cast<std::uint16_t>(words));
  }
  return out;
}

base::Bytes marshal(const Packet& packet) { return marshal(std::span<const Packet>(&packet, 1)); }

// SSRCs are listed in packet order and repeats are kept, so a caller that needs a set must remove
// duplicates.
std::vector<std::uint32_t> destination_ssrcs(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::vector<std::uint32_t> {
        using T = std::decay_t<decltype(p)>;
        std::vector<std::uint32_t> out;
        if constexpr (std::is_same_v<T, SenderReport>) {
          for (const auto& b : p.reports) out.push_back(b.ssrc);
          out.push_back(p.ssrc);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          for (const auto& b : p.reports) out.push_back(b.ssrc);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          for (const auto& c : p.chunks) out.push_back(c.source);
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          out = p.sources;
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          for (const auto& e : p.entries) out.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, CongestionControlFeedback>) {
          for (const auto& b : p.blocks) out.push_back(b.media_ssrc);
        } else if constexpr (std::is_same_v<T, RawPacket>) {
          // Unknown packets name no destination.
        } else {
          // Reached by NACK, PLI and TransportLayerCc; an alternative without a media_ssrc member
          // needs its own branch above or this will not compile.
          out.push_back(p.media_ssrc);
        }
        return out;
      },
      packet);
}

}  // namespace rtc::rtcp
