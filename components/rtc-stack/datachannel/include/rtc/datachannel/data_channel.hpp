// DataChannel: the RFC 8832 state machine of one data channel on one SCTP stream, sans-IO.
//
// It turns application messages into SCTP user messages with their payload protocol identifier
// (RFC 8831 section 6.6: an empty message travels as one zero byte with 56 or 57), answers a
// DATA_CHANNEL_OPEN with a DATA_CHANNEL_ACK, and hands the SCTP layer its control messages
// (THRESHOLD, CLOSE). Drain rule: after every call, poll_outgoing() and poll_message() until empty.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/datachannel/dcep.hpp"

namespace rtc::datachannel {

enum class ChannelState { Connecting, Open, Closed };
const char* to_string(ChannelState state);

// What the channel is opened with; the same fields travel in its DATA_CHANNEL_OPEN.
struct ChannelConfig {
  std::string label;
  std::string protocol;
  bool negotiated = false;  // set up out of band: no OPEN on the wire, open at once
  std::uint16_t priority = kDefaultPriority;
  ChannelType channel_type = ChannelType::Reliable;
  std::uint32_t reliability_parameter = 0;
};

// One SCTP user message for the SCTP layer. With ppid 50 it holds a DCEP or control message;
// `negotiated` marks an OPEN that only configures the stream and is not sent. `delivery`, when set,
// is how this one message must travel whatever the stream's setting: DCEP messages always ordered
// and reliable, and user data of an unordered channel ordered until the peer answered its OPEN
// (RFC 8832 section 6), so that nothing overtakes the OPEN.
struct OutgoingMessage {
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  base::Bytes payload;
  bool negotiated = false;
  std::optional<sctp::StreamReliability> delivery = std::nullopt;
};

struct ReceivedMessage {
  bool is_string = false;
  base::Bytes data;
};

class DataChannel {
 public:
  // dial() opens a channel as its initiator: it queues the OPEN (marked negotiated for a negotiated
  // channel, which is open at once); otherwise the channel stays Connecting until the peer's ACK or
  // its first message.
  static DataChannel dial(std::uint16_t stream_id, ChannelConfig config);
  // accept() takes the peer's first message on a new stream, which must be a DATA_CHANNEL_OPEN; the
  // channel is open and its ACK is queued.
  static base::Result<DataChannel> accept(std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload);

  // handle_message() takes one message received on the channel's stream. Messages on a closed channel
  // are dropped. Errors: malformed DCEP, a second OPEN, an unknown payload protocol identifier.
  base::Status handle_message(std::uint32_t ppid, base::ByteView payload);
  std::optional<ReceivedMessage> poll_message();
  std::optional<OutgoingMessage> poll_outgoing();

  // write() queues one application message; "data channel closed" once closed.
  base::Status write(base::ByteView data, bool is_string);
  // wire_size() is the size a message of `length` bytes takes on SCTP (an empty one takes 1).
  static std::size_t wire_size(std::size_t length) { return length == 0 ? 1 : length; }

  void set_buffered_amount_low_threshold(std::uint32_t value);
  void set_buffered_amount_high_threshold(std::uint32_t value);
  // close() queues the CLOSE control message (the SCTP layer resets the stream); idempotent.
  void close();
  // mark_closed() records a close that the SCTP layer reported (stream reset by the peer, association
  // lost); nothing is queued.
  void mark_closed();

  bool is_open() const { return state_ == ChannelState::Open; }
  ChannelState state() const { return state_; }
  std::uint16_t stream_id() const { return stream_id_; }
  const ChannelConfig& config() const { return config_; }

 private:
  DataChannel(std::uint16_t stream_id, ChannelConfig config) : stream_id_(stream_id), config_(std::move(config)) {}
  void queue_dcep(const DcepMessage& message, bool negotiated = false);

  std::uint16_t stream_id_;
  ChannelConfig config_;
  ChannelState state_ = ChannelState::Connecting;
  std::deque<OutgoingMessage> outgoing_;
  std::deque<ReceivedMessage> received_;
};

}  // namespace rtc::datachannel
