// Per-type RTCP body codecs behind rtcp::unmarshal and rtcp::marshal (private to rtc_rtp).
// A parser gets the header's count/format field and the body after the 4-byte header, padding
// removed; a writer appends the body and returns the count/format field for the header.
#pragma once

#include "rtc/rtcp/packet.hpp"

namespace rtc::rtcp::detail {

base::Status parse(std::uint8_t count, base::ByteView body, SenderReport& out);
base::Status parse(std::uint8_t count, base::ByteView body, ReceiverReport& out);
base::Status parse(std::uint8_t count, base::ByteView body, SourceDescription& out);
base::Status parse(std::uint8_t count, base::ByteView body, Goodbye& out);
base::Status parse(base::ByteView body, TransportLayerNack& out);
base::Status parse(base::ByteView body, PictureLossIndication& out);
base::Status parse(base::ByteView body, FullIntraRequest& out);
base::Status parse(base::ByteView body, TransportLayerCc& out);
base::Status parse(base::ByteView body, CongestionControlFeedback& out);

std::uint8_t write(const SenderReport& p, base::Bytes& out);
std::uint8_t write(const ReceiverReport& p, base::Bytes& out);
std::uint8_t write(const SourceDescription& p, base::Bytes& out);
std::uint8_t write(const Goodbye& p, base::Bytes& out);
std::uint8_t write(const TransportLayerNack& p, base::Bytes& out);
std::uint8_t write(const PictureLossIndication& p, base::Bytes& out);
std::uint8_t write(const FullIntraRequest& p, base::Bytes& out);
std::uint8_t write(const TransportLayerCc& p, base::Bytes& out);
std::uint8_t write(const CongestionControlFeedback& p, base::Bytes& out);
std::uint8_t write(const RawPacket& p, base::Bytes& out);

}  // namespace rtc::rtcp::detail
