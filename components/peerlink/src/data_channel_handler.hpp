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

  base::Instant clock_{};
  std::set<std::uint16_t> refused_;  // streams whose OPEN was refused: their traffic is dropped
};

}  // namespace peerlink
