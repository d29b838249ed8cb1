// The two media stages nearest the application. The interceptor stage runs decoded RTP and RTCP
// through the interceptor chain once DTLS completed (a pass-through before), binds each newly seen
// remote stream to its receiver and the interceptors (raising the track event), keeps the RTP stream
// statistics and the sender-report history for round-trip times. The endpoint stage binds packets to
// track ids, repairs RTX packets into their primary stream, and turns data-channel open and close
// notifications into public events.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "handler.hpp"
#include "rtc/interceptor/sender_report_history.hpp"

namespace peerlink {

struct RtpTransceiver;
class MediaEngine;

// resolve_rtx(): when `ssrc` is the RTX SSRC of a receiver's binding and `payload_type` that
// transceiver's "video/rtx" codec with an apt, the primary (SSRC, payload type).
std::optional<std::pair<std::uint32_t, std::uint8_t>> resolve_rtx(std::vector<RtpTransceiver>& transceivers,
                                                                  const MediaEngine& engine, std::uint32_t ssrc,
                                                                  std::uint8_t payload_type);

class InterceptorHandler final : public Handler {
 public:
  const char* name() const override { return "InterceptorHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_read(HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_write(HandlerContext& ctx) override;
  base::Status handle_event(PipelineEvent event, HandlerContext& ctx) override;
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx) override;
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const override;

  bool ready() const { return ready_; }

 private:
  // bind_remote_stream(): a remote stream seen for the first time is bound to its receiver and the
  // interceptors, and raises the track event.
  void bind_remote_stream(HandlerContext& ctx, const rtc::rtp::Packet& packet, base::Instant now);
  void inbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets, base::Instant now);
  // record_report_block(): a report block about one of our streams: loss, jitter, round-trip time.
  void record_report_block(StatsAccumulator& stats, const rtc::rtcp::ReceptionReport& block, base::Instant now);
  void outbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets, base::Instant now);

  bool ready_ = false;
  rtc::interceptor::SenderReportHistory history_;
};

class EndpointHandler final : public Handler {
 public:
  const char* name() const override { return "EndpointHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;

 private:
  // read_rtp(): an RTP packet (an RTX one unwrapped first) goes up bound to the track of its SSRC,
  // counted in its inbound statistics; a packet of no known track is dropped.
  void read_rtp(TaggedMessage message, HandlerContext& ctx);
  // read_rtcp(): an RTCP compound goes up bound to the track of its first packet's first
  // destination (a receiver's or a sender's); one of no known track is dropped.
  void read_rtcp(TaggedMessage message, HandlerContext& ctx);
};

}  // namespace peerlink
