// The SRTP stage: unprotects and parses inbound media, serialises and protects outbound media, with
// the two contexts the DTLS handshake derived (a later handshake replaces both). An inbound RTP packet
// that its replay window refuses as a repeat is counted on its stream's inbound record
// (packets_duplicated) and dropped without an error; other refusals fail as the contexts report them.
#pragma once

#include <optional>

#include "handler.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace peerlink {

class SrtpHandler final : public Handler {
 public:
  const char* name() const override { return "SrtpHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_event(PipelineEvent event, HandlerContext& ctx) override;

  bool has_contexts() const { return local_.has_value() && remote_.has_value(); }

 private:
  std::optional<rtc::srtp::SrtpContext> local_;
  std::optional<rtc::srtp::SrtpContext> remote_;
};

// is_rtcp_datagram(): at least 4 bytes and a second byte whose top three bits are 110 (RFC 5761).
bool is_rtcp_datagram(base::ByteView bytes);

}  // namespace peerlink
