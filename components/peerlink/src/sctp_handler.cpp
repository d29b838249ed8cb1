/*
 * Runs one SCTP association between the DTLS records below and the data-channel messages above.
 * Incoming records go through handle_read() into the association, whose events pump_events() turns
 * into pipeline events and queued messages for poll_read(). Outgoing messages go through
 * handle_write() into the association, and poll_write() collects the packets whenever
 * transmit_pending_ says there may be some. The association starts only after start_sctp() has
 * run; a client also needs the DTLS handshake to be complete, and the two may come in either
 * order. Streams that exceed the read budget wait in parked_ until a later call resumes them.
 */
#include "sctp_handler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "handler_context.hpp"
#include "rtc/datachannel/dcep.hpp"
#include "rtc/datachannel/payload_protocol.hpp"
#include "rtc/datachannel/sctp_delivery.hpp"

namespace peerlink {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::handler::sctp: ";

}  // namespace

// With a local limit of 262144, a remote value of 65536 gives 65536, and a remote value of 0 gives
// 262144.
std::uint32_t negotiated_max_message_size(std::uint32_t local_limit, std::uint32_t remote) {
  return remote == 0 ? local_limit : std::min(local_limit, remote);
}

// The clock never runs backwards. It stands in for the time in poll_read(), poll_write() and
// poll_timeout(), which are given none.
void SctpHandler::advance(base::Instant now) {
  if (now > clock_) clock_ = now;
}

std::size_t SctpHandler::budget(const HandlerContext& ctx) const {
  // Messages already handed up count only during the pass in which they went up. Everything in
  // read_out_ counts, including messages that merely pass through this stage. With 200 in the
  // channel queue, 30 in read_out_ and 20 handed up in this pass, 250 are held and 6 may still be
  // read.
  const std::size_t in_flight = read_out_.size() + (handed_pass_ == ctx.pass ? handed_ : 0);
  const std::size_t held = ctx.data_channel_read_queue_length + in_flight;
  // The comparison comes first because the unsigned subtraction would wrap once more than the
  // budget is held.
  return held >= kReadBudget ? 0 : kReadBudget - held;
}

void SctpHandler::start_sctp(HandlerContext& ctx, rtc::dtls::DtlsRole role, std::uint32_t remote_max_message_size,
                             std::uint16_t port, std::uint16_t remote_port, base::Instant now) {
  if (started_) return;
  started_ = true;
  advance(now);
  role_ = role;
  // One number limits both directions: read_stream_messages() drops larger incoming messages and
  // handle_write() refuses larger outgoing ones. It must be in settings_ before the association is
  // made below.
  read_buffer_length_ = negotiated_max_message_size(ctx.settings->sctp_local_max_message_size(), remote_max_message_size);
  settings_.port = port;
  settings_.remote_port = remote_port;
  settings_.max_message_size = read_buffer_length_;
  if (ctx.settings->sctp_receive_buffer) settings_.receive_buffer = *ctx.settings->sctp_receive_buffer;
  ctx.sctp->started = true;
  ctx.sctp->max_message_size = read_buffer_length_;
  // A handshake that completed before the descriptions were both applied: the client connects now,
  // the server listens.
  if (dtls_connected_) {
    auto created = create_association(ctx, association_role(), now);
    if (!created.ok()) base::diag(kLog, "association set-up failed: " + created.error().message);
  }
}

// Any role other than Client, Auto included, counts as the server.
rtc::sctp::Role SctpHandler::association_role() const {
  return role_ == rtc::dtls::DtlsRole::Client ? rtc::sctp::Role::Client : rtc::sctp::Role::Server;
}

std::uint32_t SctpHandler::association_mtu(const HandlerContext& ctx) const {
  // A configured MTU wins; otherwise it is what fits into one DTLS record, which needs the
  // endpoint to exist.
  return ctx.settings->sctp_mtu ? *ctx.settings->sctp_mtu
                                : static_cast<std::uint32_t>(ctx.dtls->endpoint->max_application_data());
}

bool SctpHandler::opens_ahead(const HandlerContext& ctx) const {
  // opened_ahead_ makes this false after the first attempt, so poll_timeout() stops asking for an
  // immediate timer even if that attempt failed.
  return started_ && !opened_ahead_ && !association_ && !closed_ && !dtls_connected_ &&
         role_ == rtc::dtls::DtlsRole::Client && ctx.dtls->endpoint &&
         ctx.dtls->endpoint->state() == rtc::dtls::DtlsState::Connecting;
}

base::Status SctpHandler::create_association(HandlerContext& ctx, rtc::sctp::Role role, base::Instant now) {
  // Both the handshake event and the first incoming record may lead here, so a second call is a
  // success that does nothing. After the association has drained, no new one is made.
  if (association_started_ || closed_) return {};
  if (association_) {
    ORV_TRY(association_->start(now, association_mtu(ctx)));
  } else {
    settings_.mtu = association_mtu(ctx);
    ORV_ASSIGN_OR_RETURN(association_, rtc::sctp::Association::create(role, settings_, now));
  }
  // Reached only on success, so a failed attempt can be repeated by a later call.
  association_started_ = true;
  ctx.sctp->association_handle = kAssociationHandle;
  // The callback holds a bare pointer to the association, so it must be cleared before the
  // association is released, as pump_events() does.
  ctx.sctp->stream_resetting = [association = association_.get()](std::uint16_t id) {
    return association->is_stream_resetting(id);
  };
  transmit_pending_ = true;
  return {};
}

void SctpHandler::close(HandlerContext& ctx, base::Instant now) {
  if (!association_) return;
  association_->close(now);
  // Pumping may release the association when it has drained; poll_write() therefore checks for it
  // before using it.
  pump_events(ctx, now);
  transmit_pending_ = true;
}

void SctpHandler::read_stream_messages(HandlerContext& ctx, std::uint16_t stream_id, base::Instant now) {
  if (!association_ || association_->state() != rtc::sctp::AssociationState::Connected) {
    // Parked rather than lost: resume_parked_streams() tries the stream again later.
    parked_.insert(stream_id);
    return;
  }
  // Counted down locally, since each message pushed below uses one unit of the budget. With no
  // budget at all, the loop is skipped and the stream is parked.
  std::size_t left = budget(ctx);
  while (left > 0) {
    auto message = association_->read(stream_id);
    if (!message) {
      parked_.erase(stream_id);
      return;
    }
    if (message->payload.size() > read_buffer_length_) {
      // One oversized message is skipped; the stream's other messages are delivered.
      base::diag(kLog, "drop message of " + std::to_string(message->payload.size()) + " bytes on stream " +
                           std::to_string(stream_id) + ": too short buffer");
      // A skipped message has left the association but costs no budget.
      continue;
    }
    read_out_.push_back(TaggedMessage{now, association_context_.value_or(TransportContext::placeholder()),
                                      DataChannelMessage{kAssociationHandle, stream_id, message->ppid,
                                                         std::move(message->payload), false}});
    --left;
  }
  // The budget ran out before the stream was seen to be empty, so it may or may not hold more; the
  // next attempt finds out.
  parked_.insert(stream_id);
}

void SctpHandler::resume_parked_streams(HandlerContext& ctx, base::Instant now) {
  if (parked_.empty() || budget(ctx) == 0) return;
  if (!association_) {
    parked_.clear();
    return;
  }
  // A copy is walked because read_stream_messages() inserts into and erases from parked_.
  const std::vector<std::uint16_t> streams(parked_.begin(), parked_.end());
  for (std::uint16_t stream : streams) {
    if (budget(ctx) == 0) break;
    read_stream_messages(ctx, stream, now);
  }
  transmit_pending_ = true;  // reading may open the receive window
}

void SctpHandler::pump_events(HandlerContext& ctx, base::Instant now) {
  if (!association_) return;
  // Draining is only noted inside the loop, as the loop and its handlers still use the
  // association; it is released after the last event.
  bool drained = false;
  while (auto event = association_->poll_event()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, rtc::sctp::Connected>) {
            ctx.sctp->established = true;
            ctx.sctp->stream_limit = association_->stream_limit();
            event_out_.push_back(PipelineEvent{now, SctpAssociationConnected{kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::HandshakeFailed>) {
            base::diag(kLog, "association handshake failed: " + e.reason);
            ctx.sctp->closed = true;
            event_out_.push_back(PipelineEvent{now, SctpAssociationLost{kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::Lost>) {
            base::diag(kLog, "association closed: " + e.reason);
            // What arrived before the loss is still handed over (within the budget).
            for (std::uint16_t stream : association_->readable_streams()) read_stream_messages(ctx, stream, now);
            ctx.sctp->closed = true;
            event_out_.push_back(PipelineEvent{now, SctpAssociationLost{kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::StreamReadable>) {
            read_stream_messages(ctx, e.stream_id, now);
          } else if constexpr (std::is_same_v<T, rtc::sctp::StreamClosed>) {
            // Messages that arrived before the reset belong to the channel.
            read_stream_messages(ctx, e.stream_id, now);
            event_out_.push_back(PipelineEvent{now, SctpStreamClosed{e.stream_id, kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::BufferedAmountDecreased>) {
            event_out_.push_back(PipelineEvent{now, SctpBufferedAmountDecreased{e.stream_id, kAssociationHandle, e.bytes}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::BufferedAmountLow>) {
            event_out_.push_back(PipelineEvent{now, SctpBufferedAmountLow{e.stream_id, kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::BufferedAmountHigh>) {
            event_out_.push_back(PipelineEvent{now, SctpBufferedAmountHigh{e.stream_id, kAssociationHandle}});
          } else if constexpr (std::is_same_v<T, rtc::sctp::Drained>) {
            drained = true;
          }
        },
        *event);
  }
  if (drained) {
    // The last packets are taken out here, because poll_write() can no longer reach them once the
    // association is gone.
    while (auto packet = association_->poll_transmit()) {
      write_out_.push_back(TaggedMessage{now, TransportContext::placeholder(), DtlsRecord{std::move(*packet)}});
    }
    // A failed handshake or a loss has already set `closed` and raised this event, so it is raised
    // here only if neither did.
    if (!ctx.sctp->closed) event_out_.push_back(PipelineEvent{now, SctpAssociationLost{kAssociationHandle}});
    ctx.sctp->stream_resetting = nullptr;
    association_.reset();
    association_context_.reset();
    parked_.clear();
    closed_ = true;
    ctx.sctp->closed = true;
  }
}

base::Status SctpHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  auto* record = std::get_if<DtlsRecord>(&message.message);
  if (record == nullptr) {
    // Whatever is not a DTLS record passes through unchanged.
    read_out_.push_back(std::move(message));
    return {};
  }
  advance(message.now);
  if (!started_) {
    base::diag(kLog, "drop sctp RAW of " + std::to_string(record->bytes.size()) +
                         " bytes due to sctp_endpoint is not ready yet");
    return {};
  }
  // The peer's first record can come before this side's handshake event, so a server makes its
  // association here if needed. A client waits for the event.
  if (!association_ && role_ != rtc::dtls::DtlsRole::Client) ORV_TRY(create_association(ctx, association_role(), message.now));
  if (!association_) return {};  // closed, or a client before its INIT: nothing to feed
  // Kept for messages that are read later from parked streams, when no record is at hand to supply
  // the transport.
  association_context_ = message.transport;
  association_->handle_receive(message.now, record->bytes);
  pump_events(ctx, message.now);
  resume_parked_streams(ctx, message.now);
  transmit_pending_ = true;
  return {};
}

std::optional<TaggedMessage> SctpHandler::poll_read(HandlerContext& ctx) {
  // Parked streams are tried only when the queue is empty, so messages already read go up first.
  if (read_out_.empty() && !parked_.empty()) resume_parked_streams(ctx, clock_);
  auto message = pop(read_out_);
  if (message && std::holds_alternative<DataChannelMessage>(message->message)) {
    // The first data message of a new pass restarts the count that budget() uses.
    if (handed_pass_ != ctx.pass) {
      handed_pass_ = ctx.pass;
      handed_ = 0;
    }
    ++handed_;
  }
  return message;
}

base::Status SctpHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  auto* dc = std::get_if<DataChannelMessage>(&message.message);
  if (dc == nullptr) {
    write_out_.push_back(std::move(message));
    return {};
  }
  advance(message.now);
  // Before start_sctp() the limit is 0, so any non-empty payload is refused here, and an empty one
  // fails at the association check below.
  if (dc->payload.size() > read_buffer_length_) {
    return base::invalid_input("outbound packet larger than maximum message size");
  }
  if (!association_ || dc->association_handle != kAssociationHandle) return base::state_error("Association not existed");
  transmit_pending_ = true;
  namespace dcep = rtc::datachannel;
  if (dcep::ppid_from_wire(dc->ppid) == dcep::PayloadProtocolIdentifier::Dcep) {
    ORV_ASSIGN_OR_RETURN(auto control, dcep::parse_dcep(dc->payload));
    // A close request is carried out here and never reaches deliver(); other control messages go
    // on to it.
    if (std::holds_alternative<dcep::CloseControl>(control)) {
      ORV_TRY(association_->reset_stream(message.now, dc->stream_id));
      // Unread messages of a stream closed from this side are no longer resumed.
      parked_.erase(dc->stream_id);
      event_out_.push_back(PipelineEvent{message.now, SctpStreamClosed{dc->stream_id, kAssociationHandle}});
      pump_events(ctx, message.now);
      return {};
    }
  } else if (association_->is_stream_resetting(dc->stream_id)) {
    return {};  // the stream no longer accepts writes: dropped without error
  }
  // The payload is moved only now, after the size check and the parsing. The status is returned
  // after the events are pumped, so they are raised even when delivery fails.
  const base::Status delivered =
      dcep::deliver(*association_, message.now, dcep::OutgoingMessage{dc->stream_id, dc->ppid, std::move(dc->payload),
                                                                     dc->negotiated});
  pump_events(ctx, message.now);
  return delivered;
}

std::optional<TaggedMessage> SctpHandler::poll_write(HandlerContext& ctx) {
  if (transmit_pending_ && association_) {
    // Cleared before the work, so the association is not polled again until some call marks new
    // output. Packets beyond the first wait in write_out_ for the next calls.
    transmit_pending_ = false;
    pump_events(ctx, clock_);
    while (association_ && true) {
      auto packet = association_->poll_transmit();
      if (!packet) break;
      write_out_.push_back(TaggedMessage{clock_, TransportContext::placeholder(), DtlsRecord{std::move(*packet)}});
    }
  }
  return pop(write_out_);
}

base::Status SctpHandler::handle_event(PipelineEvent event, HandlerContext& ctx) {
  advance(event.now);
  if (auto* state = std::get_if<DtlsTransportStateChange>(&event.kind)) {
    // SCTP cannot outlive the DTLS connection that carries it.
    if (state->state == RTCDtlsTransportState::Closed || state->state == RTCDtlsTransportState::Failed) close(ctx, event.now);
  }
  if (std::holds_alternative<DtlsHandshakeComplete>(event.kind)) {
    // Remembered even when SCTP has not started, so that start_sctp() can make the association
    // itself.
    dtls_connected_ = true;
    // The client sends its INIT; the server listens already, while the client finishes its side of
    // the handshake, rather than make its association when the INIT has come.
    if (started_) {
      auto created = create_association(ctx, association_role(), event.now);
      if (!created.ok()) {
        // The event still goes on to the next stage when the association could not be made.
        event_out_.push_back(std::move(event));
        return created;
      }
    }
  }
  event_out_.push_back(std::move(event));
  return {};
}

base::Status SctpHandler::handle_timeout(base::Instant now, HandlerContext& ctx) {
  advance(now);
  if (opens_ahead(ctx)) {
    // Set before the attempt, so a failure is not retried at every timeout.
    opened_ahead_ = true;
    // Opened with the settings' MTU; start() gives it the one known once the handshake is done.
    auto opened = rtc::sctp::Association::open(association_role(), settings_, now);
    if (opened.ok()) {
      association_ = std::move(opened).value();
    } else {
      base::diag(kLog, "association not opened ahead (made at the handshake's end): " + opened.error().message);
    }
  }
  if (!association_) return {};
  // A timeout can arrive before the association's own timer is due; only a due timer is run.
  if (auto due = association_->poll_timeout(); due && *due <= now) association_->handle_timeout(now);
  pump_events(ctx, now);
  resume_parked_streams(ctx, now);
  transmit_pending_ = true;
  return {};
}

std::optional<base::Instant> SctpHandler::poll_timeout(const HandlerContext& ctx) const {
  // The latest known time is already due, so the caller is asked to call handle_timeout() at once.
  if (opens_ahead(ctx)) return clock_;
  if (!association_) return std::nullopt;
  return association_->poll_timeout();
}

std::uint64_t SctpHandler::buffered_amount(std::uint16_t stream_id) const {
  return association_ ? association_->buffered_amount(stream_id) : 0;
}

}  // namespace peerlink
