#include "rtc/datachannel/sctp_delivery.hpp"

#include "rtc/datachannel/payload_protocol.hpp"

namespace rtc::datachannel {

base::Status deliver(sctp::Association& association, base::Instant now, const OutgoingMessage& message) {
  if (message.payload.size() > association.max_message_size()) {
    return base::invalid_input("outbound packet larger than maximum message size");
  }
  auto send = [&] {
    return message.delivery ? association.send(now, message.stream_id, message.ppid, message.payload, *message.delivery)
                            : association.send(now, message.stream_id, message.ppid, message.payload);
  };
  if (ppid_from_wire(message.ppid) != PayloadProtocolIdentifier::Dcep) return send();
  ORV_ASSIGN_OR_RETURN(DcepMessage parsed, parse_dcep(message.payload));
  if (auto* threshold = std::get_if<ThresholdControl>(&parsed)) {
    if (threshold->high) {
      association.set_buffered_amount_high_threshold(message.stream_id, threshold->value);
    } else {
      association.set_buffered_amount_low_threshold(message.stream_id, threshold->value);
    }
    return {};
  }
  if (std::holds_alternative<CloseControl>(parsed)) return association.reset_stream(now, message.stream_id);
  if (auto* open = std::get_if<DataChannelOpen>(&parsed)) {
    ORV_TRY(association.open_stream(message.stream_id, stream_reliability(open->channel_type, open->reliability_parameter)));
    if (message.negotiated) return {};
  }
  // RFC 8832 section 6: an OPEN and its ACK travel ordered and reliably whatever the channel's own
  // delivery, or a lost one on a channel without retransmissions leaves the channel connecting for ever.
  return association.send(now, message.stream_id, message.ppid, message.payload, sctp::StreamReliability{});
}

}  // namespace rtc::datachannel
