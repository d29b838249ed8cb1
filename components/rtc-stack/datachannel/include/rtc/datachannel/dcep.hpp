// The Data Channel Establishment Protocol messages (RFC 8832) and the two control messages that the
// data-channel layer hands to the SCTP layer beside them on the same identifier.
//
// Wire messages: DATA_CHANNEL_OPEN (0x03) and DATA_CHANNEL_ACK (0x02). Control messages, which never
// leave this process: THRESHOLD (0x00: kind byte, 0 low / other high, then a 32-bit big-endian value)
// and CLOSE (0x01).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/sctp/association_event.hpp"

namespace rtc::datachannel {

enum class MessageType : std::uint8_t { Threshold = 0x00, Close = 0x01, Ack = 0x02, Open = 0x03 };

// RFC 8832 section 5.1 channel types.
enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};
const char* to_string(ChannelType type);
bool is_unordered(ChannelType type);

inline constexpr std::uint16_t kDefaultPriority = 256;

struct DataChannelOpen {
  ChannelType channel_type = ChannelType::Reliable;
  std::uint16_t priority = kDefaultPriority;
  std::uint32_t reliability_parameter = 0;  // retransmissions or lifetime in ms; 0 for reliable types
  std::string label;
  std::string protocol;
  bool operator==(const DataChannelOpen&) const = default;
};
struct DataChannelAck {
  bool operator==(const DataChannelAck&) const = default;
};
struct ThresholdControl {
  bool high = false;
  std::uint32_t value = 0;
  bool operator==(const ThresholdControl&) const = default;
};
struct CloseControl {
  bool operator==(const CloseControl&) const = default;
};

using DcepMessage = std::variant<ThresholdControl, CloseControl, DataChannelAck, DataChannelOpen>;

// encode() writes one message with its type byte. An OPEN's label and protocol must each fit in 65535
// bytes (callers check; longer ones are cut).
base::Bytes encode(const DcepMessage& message);

// parse_dcep() reads one message of any of the four types. Errors:
// "DataChannel message is not long enough to determine type: (expected: {}, actual: {})",
// "Unknown MessageType {}", "Unknown ChannelType {}".
base::Result<DcepMessage> parse_dcep(base::ByteView payload);

// channel_type_for() picks the type from the channel's options; max retransmits wins over a lifetime.
struct ChannelReliability {
  ChannelType type = ChannelType::Reliable;
  std::uint32_t parameter = 0;
};
ChannelReliability channel_type_for(bool ordered, std::optional<std::uint16_t> max_retransmits,
                                    std::optional<std::uint16_t> max_packet_lifetime);

// stream_reliability() is what the SCTP stream gets for a channel type and its parameter.
sctp::StreamReliability stream_reliability(ChannelType type, std::uint32_t parameter);

}  // namespace rtc::datachannel
