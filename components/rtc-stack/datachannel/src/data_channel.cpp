/*
 * Runs one data channel on one SCTP stream as a state machine with two queues and no access to the
 * association. A dialled channel starts with an OPEN and waits for the peer, while an accepted one
 * starts from the peer's OPEN and answers with an ACK. Data, thresholds and the close request
 * share one outgoing queue, so the owner passes them to deliver() in the order they were made;
 * incoming messages are decoded into the other queue. The state only moves forward, from
 * connecting to open to closed.
 */
#include "rtc/datachannel/data_channel.hpp"

#include "rtc/datachannel/payload_protocol.hpp"

namespace rtc::datachannel {

const char* to_string(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting: return "connecting";
    case ChannelState::Open: return "open";
    case ChannelState::Closed: return "closed";
  }
  return "unknown";
}

void DataChannel::queue_dcep(const DcepMessage& message, bool negotiated) {
  // RFC 8832 section 6: DCEP messages are sent ordered and reliably, whatever the channel's type.
  outgoing_.push_back(OutgoingMessage{stream_id_, static_cast<std::uint32_t>(PayloadProtocolIdentifier::Dcep),
                                      encode(message), negotiated, sctp::StreamReliability{}});
}

DataChannel DataChannel::dial(std::uint16_t stream_id, ChannelConfig config) {
  // config is moved from here, so the OPEN below is built from the channel's own copy.
  DataChannel channel(stream_id, std::move(config));
  const ChannelConfig& c = channel.config_;
  // A negotiated channel queues its OPEN too: deliver() takes the stream's reliability from it
  // but, seeing the flag, sends nothing.
  channel.queue_dcep(DataChannelOpen{c.channel_type, c.priority, c.reliability_parameter, c.label, c.protocol},
                     c.negotiated);
  // No ACK will come for an id agreed out of band, so the channel must not wait for one.
  if (c.negotiated) channel.state_ = ChannelState::Open;
  return channel;
}

base::Result<DataChannel> DataChannel::accept(std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload) {
  if (ppid_from_wire(ppid) != PayloadProtocolIdentifier::Dcep) {
    return base::peer_error("data channel: first message on stream " + std::to_string(stream_id) +
                            " is not a DATA_CHANNEL_OPEN (ppid " + std::to_string(ppid) + ")");
  }
  ORV_ASSIGN_OR_RETURN(DcepMessage message, parse_dcep(payload));
  // An ACK or a control message also parses, but cannot start a channel.
  auto* open = std::get_if<DataChannelOpen>(&message);
  if (open == nullptr) {
    return base::peer_error("data channel: first message on stream " + std::to_string(stream_id) +
                            " is not a DATA_CHANNEL_OPEN");
  }
  DataChannel channel(stream_id, ChannelConfig{std::move(open->label), std::move(open->protocol), false,
                                               open->priority, open->channel_type, open->reliability_parameter});
  // The peer's OPEN is all this side needs, so data may be written at once; it queues behind the
  // ACK.
  channel.state_ = ChannelState::Open;
  channel.queue_dcep(DataChannelAck{});
  return channel;
}

base::Status DataChannel::handle_message(std::uint32_t ppid, base::ByteView payload) {
  // Late messages on a closed channel are dropped and count as success, so the caller has no error
  // to log.
  if (state_ == ChannelState::Closed) return {};
  const PayloadProtocolIdentifier kind = ppid_from_wire(ppid);
  switch (kind) {
    case PayloadProtocolIdentifier::Dcep: {
      ORV_ASSIGN_OR_RETURN(DcepMessage message, parse_dcep(payload));
      if (std::holds_alternative<DataChannelAck>(message)) {
        // A second ACK, or one after data already opened the channel, changes nothing.
        if (state_ == ChannelState::Connecting) state_ = ChannelState::Open;
        return {};
      }
      if (std::holds_alternative<DataChannelOpen>(message)) {
        return base::peer_error("data channel: DATA_CHANNEL_OPEN on stream " + std::to_string(stream_id_) +
                                " which is already in use");
      }
      // THRESHOLD and CLOSE never travel on the wire.
      return base::invalid_input("Unknown MessageType " + std::to_string(payload[0]));
    }
    case PayloadProtocolIdentifier::String:
    case PayloadProtocolIdentifier::Binary:
    case PayloadProtocolIdentifier::StringEmpty:
    case PayloadProtocolIdentifier::BinaryEmpty: {
      // Data before the ACK means the peer took our OPEN (RFC 8832 section 6: it may send at once).
      if (state_ == ChannelState::Connecting) state_ = ChannelState::Open;
      const bool is_string =
          kind == PayloadProtocolIdentifier::String || kind == PayloadProtocolIdentifier::StringEmpty;
      const bool empty =
          kind == PayloadProtocolIdentifier::StringEmpty || kind == PayloadProtocolIdentifier::BinaryEmpty;
      // The placeholder byte of an empty message is dropped: StringEmpty with payload {0} is
      // handed over as a string of 0 bytes.
      received_.push_back(ReceivedMessage{is_string, empty ? base::Bytes{} : base::Bytes(payload.begin(), payload.end())});
      return {};
    }
    case PayloadProtocolIdentifier::Unknown: break;
  }
  return base::peer_error("data channel: unknown payload protocol identifier " + std::to_string(ppid));
}

std::optional<ReceivedMessage> DataChannel::poll_message() {
  if (received_.empty()) return std::nullopt;
  ReceivedMessage m = std::move(received_.front());
  received_.pop_front();
  return m;
}

std::optional<OutgoingMessage> DataChannel::poll_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  OutgoingMessage m = std::move(outgoing_.front());
  outgoing_.pop_front();
  return m;
}

// Writing is allowed while connecting; only a closed channel refuses.
base::Status DataChannel::write(base::ByteView data, bool is_string) {
  if (state_ == ChannelState::Closed) return base::state_error("data channel closed");
  PayloadProtocolIdentifier ppid = is_string ? PayloadProtocolIdentifier::String : PayloadProtocolIdentifier::Binary;
  base::Bytes payload(data.begin(), data.end());
  // An SCTP message must carry at least one byte, so emptiness is told by the identifier and a
  // single zero byte goes as payload.
  if (data.empty()) {
    ppid = is_string ? PayloadProtocolIdentifier::StringEmpty : PayloadProtocolIdentifier::BinaryEmpty;
    payload.assign(1, 0);
  }
  std::optional<sctp::StreamReliability> delivery;
  if (state_ == ChannelState::Connecting && is_unordered(config_.channel_type)) {
    // Until the peer answered (ACK or any message), unordered data could overtake the OPEN and
    // reach a stream the peer does not know yet: send it ordered (RFC 8832 section 6).
    delivery = stream_reliability(config_.channel_type, config_.reliability_parameter);
    // Only the order is overridden; the retransmit or lifetime limit still holds. Once the channel
    // is open, delivery stays unset and the stream's own setting applies.
    delivery->unordered = false;
  }
  outgoing_.push_back(OutgoingMessage{stream_id_, static_cast<std::uint32_t>(ppid), std::move(payload), false, delivery});
  return {};
}

void DataChannel::set_buffered_amount_low_threshold(std::uint32_t value) {
  queue_dcep(ThresholdControl{false, value});
}

void DataChannel::set_buffered_amount_high_threshold(std::uint32_t value) {
  queue_dcep(ThresholdControl{true, value});
}

// Queues one CLOSE however often it is called. It goes behind data already queued, and messages
// already received can still be polled.
void DataChannel::close() {
  if (state_ == ChannelState::Closed) return;
  state_ = ChannelState::Closed;
  queue_dcep(CloseControl{});
}

// Unlike close(), queues no CLOSE: for when the stream or the association is already gone and
// there is nothing to reset.
void DataChannel::mark_closed() { state_ = ChannelState::Closed; }

}  // namespace rtc::datachannel
