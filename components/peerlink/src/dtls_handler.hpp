// The DTLS stage: feeds DTLS records to the endpoint, passes the decrypted SCTP packets up, encrypts
// SCTP packets on the way down, connects as DTLS client when the first candidate pair is selected,
// and on completion derives the SRTP contexts and records the handshake in the statistics.
#pragma once

#include "handler.hpp"

namespace peerlink {

class DtlsHandler final : public Handler {
 public:
  const char* name() const override { return "DtlsHandler"; }
  base::Status handle_read(TaggedMessage message, HandlerContext& ctx) override;
  base::Status handle_write(TaggedMessage message, HandlerContext& ctx) override;
  std::optional<TaggedMessage> poll_write(HandlerContext& ctx) override;
  base::Status handle_event(PipelineEvent event, HandlerContext& ctx) override;
  base::Status handle_timeout(base::Instant now, HandlerContext& ctx) override;
  std::optional<base::Instant> poll_timeout(const HandlerContext& ctx) const override;

 private:
  void drain_transmits(HandlerContext& ctx, base::Instant now);
  // drain_events() turns endpoint events into chain events; on a completed handshake it derives the
  // contexts and records the handshake (its error is returned after everything else was queued).
  base::Status drain_events(HandlerContext& ctx, base::Instant now);
  // handle_connected(): the handshake completed: the SRTP contexts from its keys, the transport
  // connected, the last flight out, DtlsHandshakeComplete queued, then the handshake recorded.
  base::Status handle_connected(HandlerContext& ctx, base::Instant now);
  // handle_ended(): the transport failed or closed: its state, its statistics and the state event.
  void handle_ended(HandlerContext& ctx, RTCDtlsTransportState state, base::Instant now);
  base::Status record_handshake(HandlerContext& ctx);

  base::Instant last_now_{};
};

}  // namespace peerlink
