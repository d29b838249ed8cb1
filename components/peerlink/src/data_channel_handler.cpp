/*
 * Translates between SCTP stream messages and the application's data channels, with the registry
 * in the context as the shared record of channels. Each call feeds a channel's inner object first
 * and then drains what that object queued, so replies and data leave through the write queue.
 * Messages and open notices for the application go to the read queue, and closures, refusals and
 * buffer notices to the event queue. Stream ids can be given out only once the DTLS role and the
 * SCTP stream limit are known, which is why channels created earlier wait for the association
 * event.
 */
#include "data_channel_handler.hpp"

#include "base/log.hpp"
#include "handler_context.hpp"
#include "rtc/datachannel/dcep.hpp"
#include "rtc/datachannel/payload_protocol.hpp"

namespace peerlink {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::handler::datachannel: ";
constexpr std::uint32_t kDcepPpid = static_cast<std::uint32_t>(rtc::datachannel::PayloadProtocolIdentifier::Dcep);

void public_event(std::deque<PipelineEvent>& out, base::Instant now, RTCPeerConnectionEvent event) {
  out.push_back(PipelineEvent{now, PeerConnectionEventRecord{std::move(event)}});
}

}  // namespace

// A channel that is not yet bound to the association has no inner channel and so nothing to send.
// Otherwise the loop empties the inner queue completely and keeps its order.
void DataChannelHandler::drain_outgoing(HandlerContext& /*ctx*/, DataChannelEntry& entry, base::Instant now) {
  if (!entry.inner) return;
  while (auto out = entry.inner->poll_outgoing()) {
    write_out_.push_back(TaggedMessage{now, TransportContext::placeholder(),
                                       DataChannelMessage{1, out->stream_id, out->ppid, std::move(out->payload),
                                                          out->negotiated}});
  }
}

// Leaves ready_state alone and only counts and announces. The notice shares the read queue with
// the channel's messages, so calling this before deliver_received puts the opening ahead of the
// first data.
void DataChannelHandler::report_opened(HandlerContext& ctx, const DataChannelEntry& entry, base::Instant now) {
  ctx.stats->data_channels_opened += 1;
  auto& s = ctx.stats->data_channel_entry(entry.id, entry.label, entry.protocol);
  s.state = 2;
  s.data_channel_identifier = entry.stream_id.value_or(0);
  read_out_.push_back(TaggedMessage{now, TransportContext::placeholder(),
                                    ApplicationMessage{entry.id, DataChannelEventKind::Open, {}}});
}

// Must run once per channel, since each call raises the closed count and emits OnClose. Callers
// check closed_by_timeout and the earlier state for that reason.
void DataChannelHandler::report_closed(HandlerContext& ctx, const DataChannelEntry& entry, base::Instant now) {
  ctx.stats->data_channels_closed += 1;
  ctx.stats->data_channel_entry(entry.id, entry.label, entry.protocol).state = 4;
  public_event(event_out_, now, OnClose{entry.id});
}

// The stream is remembered so that later messages on it are dropped instead of being tried as a
// new OPEN. The entry stays in refused_ until SctpStreamClosed arrives for that stream.
void DataChannelHandler::refuse_stream(std::uint16_t stream_id, base::Instant now, const std::string& why) {
  refused_.insert(stream_id);
  write_out_.push_back(TaggedMessage{now, TransportContext::placeholder(),
                                     DataChannelMessage{1, stream_id, kDcepPpid,
                                                        rtc::datachannel::encode(rtc::datachannel::CloseControl{}),
                                                        false}});
  public_event(event_out_, now, PeerConnectionError{"data channel on stream " + std::to_string(stream_id) +
                                                    " refused: " + why});
}

// Has three outcomes: OK with entry set means accepted, OK with entry still null means refused by
// a rule, and an error means the first message could not be accepted as an OPEN. The caller passes
// entry as null to tell the first two apart.
base::Status DataChannelHandler::accept(HandlerContext& ctx, const TaggedMessage& message, DataChannelEntry*& entry) {
  const auto& dc = std::get<DataChannelMessage>(message.message);
  // RFC 8832 section 6: the DTLS client opens even stream ids, the server odd ones.
  const bool peer_is_client = ctx.dtls->role == rtc::dtls::DtlsRole::Server;
  // With this side as DTLS server the peer is the client, so stream 4 passes and stream 3 is
  // refused. With any other role here the peer must use odd ids.
  if ((dc.stream_id % 2 == 0) != peer_is_client) {
    refuse_stream(dc.stream_id, message.now, "wrong stream id parity for the peer's DTLS role");
    return {};
  }
  // Counts the peer's channels still in the registry, so a removed one frees its place. With the
  // default limit of 16, the 17th is refused while 16 remain.
  std::size_t peer_opened = 0;
  for (const auto& [id, e] : ctx.registry->entries()) peer_opened += e.opened_by_peer ? 1 : 0;
  if (peer_opened >= ctx.settings->max_peer_opened_channels) {
    refuse_stream(dc.stream_id, message.now, "too many channels opened by the peer");
    return {};
  }
  auto accepted = accept_channel(dc.stream_id, dc.ppid, dc.payload);
  if (!accepted.ok()) {
    refuse_stream(dc.stream_id, message.now, "first message is not a valid DATA_CHANNEL_OPEN");
    return accepted.error();
  }
  const RTCDataChannelId id = ctx.registry->register_channel(std::move(accepted).value());
  entry = ctx.registry->find(id);
  // Our side of the stream sends with the channel's reliability: configure it without a wire OPEN.
  const auto& config = entry->inner->config();
  write_out_.push_back(TaggedMessage{
      message.now, TransportContext::placeholder(),
      DataChannelMessage{1, dc.stream_id, kDcepPpid,
                         rtc::datachannel::encode(rtc::datachannel::DataChannelOpen{
                             config.channel_type, config.priority, config.reliability_parameter, config.label,
                             config.protocol}),
                         true}});
  return {};
}

base::Status DataChannelHandler::handle_read(TaggedMessage message, HandlerContext& ctx) {
  // The clock only moves forward; poll_write gets no time of its own and stamps its messages with
  // this one.
  if (message.now > clock_) clock_ = message.now;
  auto* dc = std::get_if<DataChannelMessage>(&message.message);
  if (dc == nullptr) {
    read_out_.push_back(std::move(message));
    return {};
  }
  DataChannelEntry* entry = ctx.registry->by_stream_id(dc->stream_id);
  bool just_opened = false;
  if (entry != nullptr) {
    // A channel closed by timeout stays registered until its stream closes, so a late ACK or late
    // data ends here and cannot reopen it.
    if (entry->ready_state == RTCDataChannelState::Closed) return {};
    ORV_ASSIGN_OR_RETURN(just_opened, read_on_channel(*entry, *dc));
  } else {
    if (refused_.contains(dc->stream_id)) return {};
    ORV_TRY(accept(ctx, message, entry));
    if (entry == nullptr) return {};  // refused
    just_opened = true;
  }
  // The order matters: the opening is announced first, then the data is delivered, and last the
  // inner channel's replies are sent.
  if (just_opened) report_opened(ctx, *entry, message.now);
  if (entry->ready_state == RTCDataChannelState::Open) deliver_received(ctx, *entry, message);
  drain_outgoing(ctx, *entry, message.now);
  return {};
}

// Returns true only on the step from Connecting to Open, so the opening is reported once however
// many messages follow. Clearing the deadline takes the channel out of the timeout checks.
base::Result<bool> DataChannelHandler::read_on_channel(DataChannelEntry& entry, const DataChannelMessage& dc) {
  if (!entry.inner) return base::state_error("data channel not existed");
  ORV_TRY(entry.inner->handle_message(dc.ppid, dc.payload));
  if (!entry.inner->is_open() || entry.ready_state != RTCDataChannelState::Connecting) return false;
  entry.ready_state = RTCDataChannelState::Open;
  entry.open_deadline.reset();
  return true;
}

void DataChannelHandler::deliver_received(HandlerContext& ctx, DataChannelEntry& entry, const TaggedMessage& message) {
  while (auto received = entry.inner->poll_message()) {
    auto& s = ctx.stats->data_channel_entry(entry.id, entry.label, entry.protocol);
    s.messages_received += 1;
    // The size is read before the data is moved into the application message below.
    s.bytes_received += received->data.size();
    read_out_.push_back(TaggedMessage{message.now, message.transport,
                                      ApplicationMessage{entry.id, DataChannelEventKind::Message,
                                                         RTCDataChannelMessage{received->is_string,
                                                                               std::move(received->data)}}});
  }
}

base::Status DataChannelHandler::handle_write(TaggedMessage message, HandlerContext& ctx) {
  if (message.now > clock_) clock_ = message.now;
  auto* app = std::get_if<ApplicationMessage>(&message.message);
  if (app == nullptr) {
    write_out_.push_back(std::move(message));
    return {};
  }
  // Only messages travel down this way; other kinds are logged and dropped without an error.
  if (app->kind != DataChannelEventKind::Message) {
    base::diag(kLog, "drop unsupported DATACHANNEL message to channel " + std::to_string(app->data_channel_id));
    return {};
  }
  DataChannelEntry* entry = ctx.registry->find(app->data_channel_id);
  if (entry == nullptr || !entry->inner) return base::state_error("data channel not existed");
  // A failed write returns here, so the counters below cover only messages the inner channel took.
  ORV_TRY(entry->inner->write(app->message.data, app->message.is_string));
  auto& s = ctx.stats->data_channel_entry(entry->id, entry->label, entry->protocol);
  s.messages_sent += 1;
  s.bytes_sent += app->message.data.size();
  drain_outgoing(ctx, *entry, message.now);
  return {};
}

// Drains every channel before popping, because an inner channel may have queued output with no
// drain after it, as the close in handle_timeout does.
std::optional<TaggedMessage> DataChannelHandler::poll_write(HandlerContext& ctx) {
  for (auto& [id, entry] : ctx.registry->entries()) drain_outgoing(ctx, entry, clock_);
  return pop(write_out_);
}

base::Status DataChannelHandler::open_created_channel(HandlerContext& ctx, DataChannelEntry& entry, base::Instant now) {
  ORV_TRY(ctx.registry->assign_stream_ids(ctx.dtls->role, ctx.sctp->stream_limit, ctx.sctp->stream_resetting));
  // A channel that has left Connecting or already has an inner channel is left as it is, so a
  // repeated call does not open it twice.
  if (entry.ready_state != RTCDataChannelState::Connecting || entry.inner) return {};
  ORV_TRY(open_channel_on_association(entry));
  start_opening(ctx, entry, now);
  return {};
}

// A negotiated channel has no ACK to wait for and gets no deadline. For others the deadline is set
// only if a timeout is configured; without one the channel may stay in Connecting indefinitely.
void DataChannelHandler::start_opening(HandlerContext& ctx, DataChannelEntry& entry, base::Instant now) {
  if (entry.negotiated) {
    report_opened(ctx, entry, now);
  } else if (ctx.settings->data_channel_open_timeout) {
    entry.open_deadline = now + *ctx.settings->data_channel_open_timeout;
  }
  drain_outgoing(ctx, entry, now);
}

// Association and stream events are consumed here, even when no channel matches the stream; every
// other kind is passed on unchanged.
base::Status DataChannelHandler::handle_event(PipelineEvent event, HandlerContext& ctx) {
  if (event.now > clock_) clock_ = event.now;
  const base::Instant now = event.now;
  if (std::holds_alternative<SctpAssociationConnected>(event.kind)) return open_waiting_channels(ctx, now);
  if (std::holds_alternative<SctpAssociationLost>(event.kind)) {
    close_every_channel(ctx, now);
    return {};
  }
  if (auto* closed = std::get_if<SctpStreamClosed>(&event.kind)) {
    // The stream id may be used again after the reset, so a new OPEN on it must be judged afresh.
    refused_.erase(closed->stream_id);
    auto removed = ctx.registry->remove_stream(closed->stream_id);
    // A channel that timed out was already reported closed when its deadline passed.
    if (removed && !removed->closed_by_timeout) report_closed(ctx, *removed, now);
    return {};
  }
  if (auto* decreased = std::get_if<SctpBufferedAmountDecreased>(&event.kind)) {
    if (auto* entry = ctx.registry->by_stream_id(decreased->stream_id)) {
      // Stops at zero instead of subtracting past it: 100 buffered and 300 released gives 0.
      entry->buffered_amount = entry->buffered_amount > decreased->bytes ? entry->buffered_amount - decreased->bytes : 0;
    }
    return {};
  }
  if (auto* low = std::get_if<SctpBufferedAmountLow>(&event.kind)) {
    if (auto* entry = ctx.registry->by_stream_id(low->stream_id)) public_event(event_out_, now, OnBufferedAmountLow{entry->id});
    return {};
  }
  if (auto* high = std::get_if<SctpBufferedAmountHigh>(&event.kind)) {
    if (auto* entry = ctx.registry->by_stream_id(high->stream_id)) public_event(event_out_, now, OnBufferedAmountHigh{entry->id});
    return {};
  }
  event_out_.push_back(std::move(event));
  return {};
}

base::Status DataChannelHandler::open_waiting_channels(HandlerContext& ctx, base::Instant now) {
  base::Status first;
  const base::Status assigned = ctx.registry->assign_stream_ids(ctx.dtls->role, ctx.sctp->stream_limit, ctx.sctp->stream_resetting);
  // A failed assignment does not end the work: channels that do have a stream id are still opened
  // below, and the error is kept for the return value.
  if (!assigned.ok()) first = assigned;
  for (auto& [id, entry] : ctx.registry->entries()) {
    if (entry.ready_state != RTCDataChannelState::Connecting || entry.inner || !entry.stream_id) continue;
    auto opened = open_channel_on_association(entry);
    if (!opened.ok()) {
      if (first.ok()) first = opened;
      continue;
    }
    start_opening(ctx, entry, now);
  }
  return first;
}

void DataChannelHandler::close_every_channel(HandlerContext& ctx, base::Instant now) {
  // Walks the ids and looks each entry up, since every turn removes its entry from the registry.
  for (auto id : ctx.registry->ids()) {
    DataChannelEntry* entry = ctx.registry->find(id);
    if (entry->inner) entry->inner->mark_closed();
    // Read before the state is overwritten, so that a channel already closed is not reported a
    // second time.
    const bool already = entry->ready_state == RTCDataChannelState::Closed;
    entry->ready_state = RTCDataChannelState::Closed;
    entry->open_deadline.reset();
    if (!already && !entry->closed_by_timeout) report_closed(ctx, *entry, now);
    ctx.registry->remove(id);
  }
}

base::Status DataChannelHandler::handle_timeout(base::Instant now, HandlerContext& ctx) {
  if (now > clock_) clock_ = now;
  for (auto& [id, entry] : ctx.registry->entries()) {
    // A deadline equal to now counts as expired.
    if (!entry.open_deadline || entry.ready_state != RTCDataChannelState::Connecting || *entry.open_deadline > now) {
      continue;
    }
    entry.open_deadline.reset();
    entry.ready_state = RTCDataChannelState::Closed;
    if (entry.inner) entry.inner->close();  // the CLOSE reaches the SCTP stage through poll_write
    // The entry stays in the registry until its stream closes or the association is lost; this
    // flag keeps both of those paths from reporting the closure again.
    entry.closed_by_timeout = true;
    base::diag(kLog, "data channel " + std::to_string(id) + " got no DATA_CHANNEL_ACK in time; closed");
    report_closed(ctx, entry, now);
  }
  return {};
}

// Uses the same conditions as handle_timeout, so a call made at the returned instant closes at
// least that channel. Its deadline is then cleared and not returned again. Empty when no channel
// is waiting under a deadline.
std::optional<base::Instant> DataChannelHandler::poll_timeout(const HandlerContext& ctx) const {
  std::optional<base::Instant> earliest;
  for (const auto& [id, entry] : ctx.registry->entries()) {
    if (entry.open_deadline && entry.ready_state == RTCDataChannelState::Connecting &&
        (!earliest || *entry.open_deadline < *earliest)) {
      earliest = entry.open_deadline;
    }
  }
  return earliest;
}

}  // namespace peerlink
