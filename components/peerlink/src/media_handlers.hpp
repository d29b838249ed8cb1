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
  void bind_remote_stream(HandlerContext& ctx, const rtc::rtp::Packet& packet, base::Instant now);
  void inbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets, base::Instant now);
  void outbound_rtcp_stats(HandlerContext& ctx, const std::vector<rtc::rtcp::Packet>& packets, base::Instant now);

  bool ready_ = false;
  rtc::interceptor::SenderReportHistory history_;
};

class EndpointHandler final : public Handler {
 public:
  const char* name() const override { return "EndpointHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
};

}  // namespace peerlink
