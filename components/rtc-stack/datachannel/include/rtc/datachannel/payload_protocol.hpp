// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831 section 8, RFC 8832 section 8).
#pragma once

#include <cstdint>

namespace rtc::datachannel {

enum class PayloadProtocolIdentifier : std::uint32_t {
  Unknown = 0,
  Dcep = 50,         // DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK
  String = 51,       // UTF-8 text
  Binary = 53,
  StringEmpty = 56,  // an empty text message, sent as one zero byte
  BinaryEmpty = 57,  // an empty binary message, sent as one zero byte
};

// ppid_from_wire() maps a received identifier; anything else is Unknown.
PayloadProtocolIdentifier ppid_from_wire(std::uint32_t value);
const char* to_string(PayloadProtocolIdentifier ppid);

}  // namespace rtc::datachannel
