// The data-channel stage: binds SCTP streams to the peer connection's data channels. Inbound SCTP
// messages become open notifications and application messages; application messages become SCTP
// messages with their payload protocol identifier (RFC 8831); DCEP (RFC 8832) runs through each
// channel's inner channel. Channels get their stream ids and open when the association comes up; a
// locally opened channel that gets no ACK before its deadline closes; stream and association events
// become public data-channel events. A peer may keep only a bounded number of channels it opened.
#pragma once

#include <set>

#include "handler.hpp"

namespace peerlink {

struct DataChannelEntry;

class DataChannelHandler final : public Handler {
 public:
  const char* name() const override { return "DataChannelHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_write(HandlerContext& ctx) override;
  base::Status handle_event(PipelineEvent event, HandlerContext& ctx) override;
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx) override;
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const override;

  // open_created_channel() assigns stream ids and opens a channel created while the association is
  // already up.
  base::Status open_created_channel(HandlerContext& ctx, DataChannelEntry& entry, base::Instant now);

 private:
  void drain_outgoing(HandlerContext& ctx, DataChannelEntry& entry, base::Instant now);
  void report_opened(HandlerContext& ctx, const DataChannelEntry& entry, base::Instant now);
  void report_closed(HandlerContext& ctx, const DataChannelEntry& entry, base::Instant now);
  base::Status accept(HandlerContext& ctx, const TaggedMessage& message, DataChannelEntry*& entry);
  void refuse_stream(std::uint16_t stream_id, base::Instant now, const std::string& why);
  // read_on_channel(): a message for a bound channel goes through its inner channel; true when that
  // opened it (the ACK of its OPEN came). Error: a channel with no inner channel.
  base::Result<bool> read_on_channel(DataChannelEntry& entry, const DataChannelMessage& dc);
  // deliver_received(): the messages the inner channel completed go up as application messages.
  void deliver_received(HandlerContext& ctx, DataChannelEntry& entry, const TaggedMessage& message);
  // start_opening(): a channel just bound to its stream: a negotiated one is open at once, another
  // waits for its ACK until the open timeout.
  void start_opening(HandlerContext& ctx, DataChannelEntry& entry, base::Instant now);
  // open_waiting_channels(): the association is up: stream ids are assigned and every channel that
  // waited opens; the first error is returned, the other channels open all the same.
  base::Status open_waiting_channels(HandlerContext& ctx, base::Instant now);
  // close_every_channel(): losing the association closes every channel.
  void close_every_channel(HandlerContext& ctx, base::Instant now);

  base::Instant clock_{};
  std::set<std::uint16_t> refused_;  // streams whose OPEN was refused: their traffic is dropped
};

}  // namespace peerlink
