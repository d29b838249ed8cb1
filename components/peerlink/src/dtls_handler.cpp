/*
 * Sits between the datagram side and the SCTP side of the handler chain and drives the endpoint
 * held by the shared DTLS transport. Calls into the endpoint are followed by draining: its events
 * become state changes and chain events, its outgoing datagrams go to write_out_, and decrypted
 * data goes to read_out_. A finished handshake also yields the SRTP contexts, which travel up in
 * DtlsHandshakeComplete. Messages of other kinds pass through unchanged.
 */
#include "dtls_handler.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "handler_context.hpp"

namespace peerlink {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::handler::dtls: ";

}  // namespace

void DtlsHandler::drain_transmits(HandlerContext& ctx, base::Instant now) {
  // Before the transport has started there is no endpoint; poll_write() can get here that early,
  // so this is not an error.
  if (!ctx.dtls->endpoint) return;
  while (auto datagram = ctx.dtls->endpoint->poll_transmit()) {
    write_out_.push_back(TaggedMessage{now, TransportContext::placeholder(), DtlsRecord{std::move(*datagram)}});
  }
}

// The endpoint must exist, as it is dereferenced unchecked; both callers test it first.
base::Status DtlsHandler::drain_events(HandlerContext& ctx, base::Instant now) {
  DtlsTransport& t = *ctx.dtls;
  std::optional<base::Error> failure;
  while (auto event = t.endpoint->poll_event()) {
    switch (event->kind) {
      case rtc::dtls::DtlsEvent::Kind::Connected: {
        auto connected = handle_connected(ctx, now);
        // Only the first error is kept and the loop goes on, so a later Failed or Closed event
        // still updates the state and reaches the chain.
        if (!connected.ok() && !failure) failure = connected.error();
        break;
      }
      case rtc::dtls::DtlsEvent::Kind::Failed:
        base::diag(kLog, "dtls transport failed: " + (event->error ? event->error->message : std::string("unknown")));
        handle_ended(ctx, RTCDtlsTransportState::Failed, now);
        break;
      case rtc::dtls::DtlsEvent::Kind::Closed: handle_ended(ctx, RTCDtlsTransportState::Closed, now); break;
    }
  }
  if (failure) return *failure;
  return {};
}

base::Status DtlsHandler::handle_connected(HandlerContext& ctx, base::Instant now) {
  DtlsTransport& t = *ctx.dtls;
  ORV_ASSIGN_OR_RETURN(auto keys, t.endpoint->export_srtp_keys());
  // A configured window of 0 means unset here and becomes 64; a value such as 128 is used as
  // given.
  rtc::srtp::ReplayWindows windows{t.srtp_replay_window == 0 ? 64 : t.srtp_replay_window,
                                   t.srtcp_replay_window == 0 ? 64 : t.srtcp_replay_window};
  ORV_ASSIGN_OR_RETURN(auto contexts, rtc::srtp::make_srtp_contexts(keys, windows));
  // Set only once the keys are exported and the contexts built; an error in either leaves the
  // state as it was and queues no completion event.
  t.state = RTCDtlsTransportState::Connected;
  drain_transmits(ctx, now);
  event_out_.push_back(PipelineEvent{now, DtlsHandshakeComplete{std::move(contexts.local), std::move(contexts.remote)}});
  // Comes last so that an error in the statistics cannot hold back the contexts already queued.
  return record_handshake(ctx);
}

void DtlsHandler::handle_ended(HandlerContext& ctx, RTCDtlsTransportState state, base::Instant now) {
  ctx.dtls->state = state;
  ctx.stats->transport.dtls_state = static_cast<std::uint8_t>(state);
  event_out_.push_back(PipelineEvent{now, DtlsTransportStateChange{state}});
}

base::Status DtlsHandler::record_handshake(HandlerContext& ctx) {
  DtlsTransport& t = *ctx.dtls;
  TransportStats& s = ctx.stats->transport;
  const auto& info = t.endpoint->connection_info();
  s.dtls_state = static_cast<std::uint8_t>(RTCDtlsTransportState::Connected);
  s.dtls_role = static_cast<std::uint8_t>(t.role);
  // Without connection info only the state and role are recorded.
  if (!info) return {};
  t.remote_certificates = info->peer_certificates;
  s.srtp_cipher = rtc::srtp::to_string(info->srtp_profile);
  s.tls_version = "DTLS 1.2";
  if (!info->cipher_suite.empty()) s.dtls_cipher = info->cipher_suite;
  if (!t.certificates.empty()) {
    ORV_ASSIGN_OR_RETURN(auto local, t.fingerprints());
    // Both lists are checked because front() on an empty vector is undefined.
    if (!local.empty() && !t.certificates.front().chain.empty()) {
      ctx.stats->put_certificate(local.front().value,
                                 CertificateStats{local.front().value, "sha-256",
                                                  base::to_hex(t.certificates.front().chain.front()), ""});
      s.local_certificate_id = local.front().value;
    }
  }
  if (!t.remote_certificates.empty()) {
    auto fingerprint = rtc::dtls::sha256_fingerprint(t.remote_certificates.front(), *t.crypto_provider);
    if (!fingerprint.ok()) return fingerprint.error();
    // The id uses the first eight characters of the fingerprint to stay short; the full value is
    // in the entry.
    const std::string id = "remote-certificate-" + fingerprint->substr(0, 8);
    ctx.stats->put_certificate(id, CertificateStats{*fingerprint, "sha-256", base::to_hex(t.remote_certificates.front()), ""});
    s.remote_certificate_id = id;
  }
  return {};
}

base::Status DtlsHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  // last_now_ only moves forward, so an older timestamp cannot pull it back.
  if (message.now > last_now_) last_now_ = message.now;
  auto* record = std::get_if<DtlsRecord>(&message.message);
  if (record == nullptr) {
    read_out_.push_back(std::move(message));
    return {};
  }
  if (!ctx.dtls->endpoint) return base::state_error("the DTLS transport has not started yet");
  const base::Status received = ctx.dtls->endpoint->handle_receive(message.now, record->bytes);
  // Events and transmits are drained even when the receive failed, so that a failure event and any
  // datagrams the endpoint still has to send are not held up. The receive error is then reported
  // ahead of an event error.
  const base::Status events = drain_events(ctx, message.now);
  drain_transmits(ctx, message.now);
  if (!received.ok()) return received;
  if (!events.ok()) return events;
  while (auto data = ctx.dtls->endpoint->poll_application_data()) {
    // Decrypted data reuses the DtlsRecord type and keeps the transport of the datagram that was
    // just read.
    read_out_.push_back(TaggedMessage{message.now, message.transport, DtlsRecord{std::move(*data)}});
  }
  return {};
}

base::Status DtlsHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  if (message.now > last_now_) last_now_ = message.now;
  auto* record = std::get_if<DtlsRecord>(&message.message);
  if (record == nullptr) {
    write_out_.push_back(std::move(message));
    return {};
  }
  if (!ctx.dtls->endpoint) return base::state_error("the DTLS transport has not started yet");
  // After close_notify or a failure nothing more can be sent; what SCTP still flushes is dropped.
  if (ctx.dtls->state == RTCDtlsTransportState::Closed || ctx.dtls->state == RTCDtlsTransportState::Failed) return {};
  ORV_TRY(ctx.dtls->endpoint->write(message.now, record->bytes));
  // The endpoint holds the encrypted record until it is polled, so it is moved to the outgoing
  // queue right away.
  drain_transmits(ctx, message.now);
  return {};
}

std::optional<TaggedMessage> DtlsHandler::poll_write(HandlerContext& ctx) {
  // This call is given no time, so datagrams found now are stamped with the latest time seen by
  // the other entry points.
  drain_transmits(ctx, last_now_);
  return pop(write_out_);
}

base::Status DtlsHandler::handle_event(PipelineEvent event, HandlerContext& ctx) {
  if (event.now > last_now_) last_now_ = event.now;
  if (!std::holds_alternative<SelectedCandidatePairChange>(event.kind)) {
    event_out_.push_back(std::move(event));
    return {};
  }
  // The pair change ends here and is not passed on. Taking the flag clears it, so a client starts
  // its handshake on the first selected pair and later changes do nothing; a server returns
  // without touching the flag.
  if (ctx.dtls->role != rtc::dtls::DtlsRole::Client || !ctx.dtls->take_pending_client_start()) return {};
  if (!ctx.dtls->endpoint) return base::state_error("the DTLS transport has not started yet");
  ORV_TRY(ctx.dtls->endpoint->start(event.now));
  drain_transmits(ctx, event.now);
  return {};
}

base::Status DtlsHandler::handle_timeout(base::Instant now, HandlerContext& ctx) {
  if (now > last_now_) last_now_ = now;
  if (!ctx.dtls->endpoint) return {};
  base::Status status;
  // The endpoint's timer runs only when its deadline has been reached: one due at 10 s is skipped
  // at 9 s and handled at 10 s. Draining happens either way.
  if (auto due = ctx.dtls->endpoint->poll_timeout(); due && *due <= now) status = ctx.dtls->endpoint->handle_timeout(now);
  const base::Status events = drain_events(ctx, now);
  drain_transmits(ctx, now);
  if (!status.ok()) return status;
  return events;
}

std::optional<base::Instant> DtlsHandler::poll_timeout(const HandlerContext& ctx) const {
  if (!ctx.dtls->endpoint) return std::nullopt;
  return ctx.dtls->endpoint->poll_timeout();
}

}  // namespace peerlink
