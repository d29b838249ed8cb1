/*
 * Maps SCTP payload protocol identifiers from wire numbers to the enum, with Unknown for unlisted
 * ones, and the enum to printable names.
 */
#include "rtc/datachannel/payload_protocol.hpp"

namespace rtc::datachannel {

PayloadProtocolIdentifier ppid_from_wire(std::uint32_t value) {
  switch (value) {
    case 50: return PayloadProtocolIdentifier::Dcep;
    case 51: return PayloadProtocolIdentifier::String;
    case 53: return PayloadProtocolIdentifier::Binary;
    // SCTP cannot carry a zero-length user message, so empty strings and empty binary messages
    // have identifiers of their own.
    case 56: return PayloadProtocolIdentifier::StringEmpty;
    case 57: return PayloadProtocolIdentifier::BinaryEmpty;
    default: return PayloadProtocolIdentifier::Unknown;
  }
}

const char* to_string(PayloadProtocolIdentifier ppid) {
  switch (ppid) {
    case PayloadProtocolIdentifier::Unknown: return "unknown";
    case PayloadProtocolIdentifier::Dcep: return "dcep";
    case PayloadProtocolIdentifier::String: return "string";
    case PayloadProtocolIdentifier::Binary: return "binary";
    case PayloadProtocolIdentifier::StringEmpty: return "string empty";
    case PayloadProtocolIdentifier::BinaryEmpty: return "binary empty";
  }
  return "unknown";
}

}  // namespace rtc::datachannel
