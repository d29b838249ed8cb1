// DataChannelSession: the data channels of one peer connection over its SCTP association, sans-IO.
//
// It owns the association and one DataChannel per stream: channels created before the association
// is up get their stream ids (by DTLS role) and are opened when it connects; channels the peer opens
// are accepted, unless their OPEN is malformed or names an id of this side's parity, which resets
// that stream without an ACK; a stream reset closes its channel; a lost association closes every channel, and each
// close is reported once. Drain rule: after every call that takes `now`, and after create_channel(),
// send() and close(), call poll_transmit() and poll_event() until both give nothing, then arm a timer
// for poll_timeout(). One thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/datachannel/data_channel.hpp"
#include "rtc/sctp/association.hpp"

namespace rtc::datachannel {

using ChannelId = std::uint64_t;  // from a counter, never reused

struct ChannelOptions {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_lifetime;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> negotiated_id;        // a stream id agreed out of band: no DCEP exchange
};

struct SessionConnected {};
struct SessionHandshakeFailed { std::string reason; };
struct SessionLost { std::string reason; };
struct ChannelOpened { ChannelId id; bool by_peer = false; };
struct ChannelMessage { ChannelId id; bool is_string = false; base::Bytes data; };
struct ChannelClosed { ChannelId id; };
struct ChannelBufferedAmountLow { ChannelId id; };
struct ChannelBufferedAmountHigh { ChannelId id; };
// A channel could not be opened when the association came up ("Max Data Channel ID" and the like).
struct ChannelError { ChannelId id; std::string message; };

using SessionEvent = std::variant<SessionConnected, SessionHandshakeFailed, SessionLost, ChannelOpened, ChannelMessage,
                                  ChannelClosed, ChannelBufferedAmountLow, ChannelBufferedAmountHigh, ChannelError>;

class DataChannelSession {
 public:
  // Inbound messages held for the owner at most; beyond them the association's window throttles the peer.
  static constexpr std::size_t kMaxHeldMessages = 256;

  // `open_timeout`: how long a channel we open may wait for the peer's ACK once its OPEN is sent;
  // past it the channel closes (ChannelClosed) and its stream is reset. None: it waits for ever.
  static base::Result<std::unique_ptr<DataChannelSession>> create(sctp::Role role,
                                                                  const sctp::AssociationSettings& settings,
                                                                  base::Instant now,
                                                                  std::optional<base::Duration> open_timeout = {});
  // open() makes the session over an association opened ahead (sctp::Association::open); start()
  // starts that association once DTLS is up, with the path MTU then known. create() does both.
  static base::Result<std::unique_ptr<DataChannelSession>> open(sctp::Role role,
                                                                const sctp::AssociationSettings& settings,
                                                                base::Instant now,
                                                                std::optional<base::Duration> open_timeout = {});
  base::Status start(base::Instant now, std::uint32_t mtu);

  void handle_receive(base::Instant now, base::ByteView packet);
  void handle_timeout(base::Instant now);
  std::optional<base::Bytes> poll_transmit();
  std::optional<SessionEvent> poll_event();
  std::optional<base::Instant> poll_timeout() const;

  // create_channel() registers a channel; it opens once the association is up (at once if it is).
  // Errors: "both max_packet_life_time and max_retransmits was set", "connection closed", a negotiated
  // id already in use, and "Max Data Channel ID" when the association is up and no id is free.
  base::Result<ChannelId> create_channel(base::Instant now, const ChannelOptions& options);

  // send() queues one message. Errors: "data channel is not open yet" before the channel has its
  // stream, "data channel closed", and "outbound packet larger than maximum message size" for a message
  // above the negotiated limit (refused here; never accepted and dropped later).
  base::Status send(base::Instant now, ChannelId id, base::ByteView data, bool is_string);
  // close() resets the channel's stream; ChannelClosed follows. "data channel closed" for an unknown id.
  base::Status close(base::Instant now, ChannelId id);

  // Buffered amount of the channel's stream; the thresholds may be set before the channel opens.
  // "data channel closed" for an unknown id.
  std::uint64_t buffered_amount(ChannelId id) const;
  base::Status set_buffered_amount_low_threshold(ChannelId id, std::uint32_t value);
  base::Status set_buffered_amount_high_threshold(ChannelId id, std::uint32_t value);

  std::optional<ChannelState> state(ChannelId id) const;
  std::optional<std::uint16_t> stream_id(ChannelId id) const;
  const ChannelConfig* config(ChannelId id) const;  // label, protocol, type; null for an unknown id
  std::uint32_t max_message_size() const { return association_->max_message_size(); }
  const sctp::Association& association() const { return *association_; }

 private:
  struct Entry {
    ChannelOptions options;
    std::optional<DataChannel> channel;  // present once bound to a stream
    bool close_reported = false;
    std::uint32_t low_threshold = 0;     // handed to the stream when it is bound
    std::uint32_t high_threshold = 0xFFFFFFFF;
    std::optional<base::Instant> open_deadline;  // a dialled channel waiting for its ACK
  };

  explicit DataChannelSession(std::unique_ptr<sctp::Association> association);
  void pump(base::Instant now);
  void on_association_event(base::Instant now, sctp::AssociationEvent event);
  void open_pending(base::Instant now);
  void bind(base::Instant now, ChannelId id, std::uint16_t stream);
  base::Result<std::uint16_t> allocate() const;
  void read_streams(base::Instant now);
  void on_stream_message(base::Instant now, sctp::Message message);
  base::Result<DataChannel> accept_peer_channel(const sctp::Message& message);
  void reset_refused(std::uint16_t stream);
  void flush(base::Instant now, Entry& entry);
  void report_closed(ChannelId id, Entry& entry);
  void close_all();
  void expire_opens(base::Instant now);

  std::unique_ptr<sctp::Association> association_;
  std::map<ChannelId, Entry> channels_;             // by id, in creation order
  std::map<std::uint16_t, ChannelId> by_stream_;    // stream id -> channel
  ChannelId next_id_ = 0;
  bool closed_ = false;                             // the association ended
  std::deque<SessionEvent> events_;
  std::size_t held_ = 0;                            // ChannelMessage events waiting in events_
  base::Instant last_now_{};
  std::optional<base::Duration> open_timeout_;
};

}  // namespace rtc::datachannel
