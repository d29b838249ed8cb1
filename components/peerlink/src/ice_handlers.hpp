// The first two stages of the read path and the last two of the write path: the demultiplexer sorts
// datagrams by their first byte (RFC 7983) and counts them; the ICE stage hands STUN to the agent,
// lets everything else pass only while a candidate pair is selected, addresses outbound datagrams to
// that pair and turns the agent's events into chain events.
#pragma once

#include "handler.hpp"
#include "rtc/ice/agent.hpp"

namespace peerlink {

class DemuxerHandler final : public Handler {
 public:
  const char* name() const override { return "DemuxerHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
};

class IceHandler final : public Handler {
 public:
  const char* name() const override { return "IceHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_write(HandlerContext& ctx) override;
  std::optional<PipelineEvent> poll_event(HandlerContext& ctx) override;
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx) override;
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const override;

 private:
  base::Instant last_now_{};
};

// map_ice_state() maps an agent state to the peer connection's ICE connection state of that name.
RTCIceConnectionState map_ice_state(rtc::ice::ConnectionState state);

}  // namespace peerlink
