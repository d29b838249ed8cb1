/*
 * Ties data channels to the SCTP association that carries them. Packets and timeouts go into the
 * association, and pump() then turns its events and readable messages into channel changes and
 * session events, which wait in one queue for poll_event(). What a channel wants to send goes the
 * other way, through its outgoing queue and deliver(). A channel has an entry from its creation,
 * but a DataChannel and a place in the stream map only once it is bound to a stream. Closing takes
 * it out of the stream map and keeps the entry, so later queries still get an answer.
 */
#include "rtc/datachannel/data_channel_session.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "rtc/datachannel/payload_protocol.hpp"
#include "rtc/datachannel/sctp_delivery.hpp"
#include "rtc/datachannel/stream_id.hpp"

namespace rtc::datachannel {

base::Result<std::unique_ptr<DataChannelSession>> DataChannelSession::create(sctp::Role role,
                                                                            const sctp::AssociationSettings& settings,
                                                                            base::Instant now,
                                                                            std::optional<base::Duration> open_timeout) {
  ORV_ASSIGN_OR_RETURN(auto session, open(role, settings, now, open_timeout));
  // If the start fails, the session and its association are destroyed and only the error is
  // returned.
  ORV_TRY(session->start(now, settings.mtu));
  return session;
}

base::Result<std::unique_ptr<DataChannelSession>> DataChannelSession::open(sctp::Role role,
                                                                          const sctp::AssociationSettings& settings,
                                                                          base::Instant now,
                                                                          std::optional<base::Duration> open_timeout) {
  ORV_ASSIGN_OR_RETURN(auto association, sctp::Association::open(role, settings, now));
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<DataChannelSession> session(new DataChannelSession(std::move(association)));
  session->last_now_ = now;
  session->open_timeout_ = open_timeout;
  return session;
}

base::Status DataChannelSession::start(base::Instant now, std::uint32_t mtu) {
  // last_now_ never goes backwards. It stands in for the time in calls that are given none, such
  // as poll_event() and the threshold setters.
  last_now_ = std::max(last_now_, now);
  return association_->start(now, mtu);
}

DataChannelSession::DataChannelSession(std::unique_ptr<sctp::Association> association)
    : association_(std::move(association)) {}

void DataChannelSession::handle_receive(base::Instant now, base::ByteView packet) {
  last_now_ = std::max(last_now_, now);
  association_->handle_receive(now, packet);
  pump(now);
}

void DataChannelSession::handle_timeout(base::Instant now) {
  last_now_ = std::max(last_now_, now);
  association_->handle_timeout(now);
  // Pumping comes before expiry, so an ACK read in this call still saves a channel whose deadline
  // is now.
  pump(now);
  expire_opens(now);
}

// Closes dialled channels whose peer did not answer in time: the CLOSE is flushed to reset the
// stream, then the close is reported.
void DataChannelSession::expire_opens(base::Instant now) {
  for (auto& [id, entry] : channels_) {
    // A deadline equal to now has expired. With a timeout of 5 s, a channel bound at 10 s has its
    // deadline at 15 s, and a timer that fires exactly then must close it, or poll_timeout() would
    // give the same instant again.
    if (!entry.open_deadline || *entry.open_deadline > now) continue;
    entry.open_deadline.reset();
    // Closing a channel leaves its deadline set, so one that has closed since gets here and only
    // loses the deadline.
    if (!entry.channel || entry.channel->state() != ChannelState::Connecting) continue;
    entry.channel->close();
    flush(now, entry);
    report_closed(id, entry);
  }
}

std::optional<base::Bytes> DataChannelSession::poll_transmit() { return association_->poll_transmit(); }

std::optional<SessionEvent> DataChannelSession::poll_event() {
  if (events_.empty()) return std::nullopt;
  SessionEvent event = std::move(events_.front());
  events_.pop_front();
  // Reading stops at 256 held messages, and the step from 256 to 255 is what resumes it. The read
  // can queue new events and make the association send, for example an ACK for a peer's OPEN,
  // which is why the caller must go on polling both sides until they are empty.
  if (std::holds_alternative<ChannelMessage>(event) && --held_ == kMaxHeldMessages - 1) {
    read_streams(last_now_);  // room again: take what the association holds
  }
  return event;
}

// Gives the earlier of the association's own timer and the nearest open deadline.
std::optional<base::Instant> DataChannelSession::poll_timeout() const {
  std::optional<base::Instant> next = association_->poll_timeout();
  for (const auto& [id, entry] : channels_) {
    if (entry.open_deadline && (!next || *entry.open_deadline < *next)) next = entry.open_deadline;
  }
  return next;
}

void DataChannelSession::pump(base::Instant now) {
  while (auto event = association_->poll_event()) on_association_event(now, std::move(*event));
  read_streams(now);
}

void DataChannelSession::on_association_event(base::Instant now, sctp::AssociationEvent event) {
  // Gives nothing for a stream without a bound channel. After a local close the stream is already
  // out of the map, so its StreamClosed is not reported a second time.
  auto channel_of = [&](std::uint16_t stream) -> std::optional<ChannelId> {
    auto it = by_stream_.find(stream);
    if (it == by_stream_.end()) return std::nullopt;
    return it->second;
  };
  if (std::holds_alternative<sctp::Connected>(event)) {
    // Queued before the pending channels open, so the owner sees the session connect before a
    // negotiated channel reports itself open.
    events_.push_back(SessionConnected{});
    open_pending(now);
  } else if (auto* failed = std::get_if<sctp::HandshakeFailed>(&event)) {
    events_.push_back(SessionHandshakeFailed{failed->reason});
    close_all();
  } else if (auto* lost = std::get_if<sctp::Lost>(&event)) {
    // What arrived before the loss is still handed over, then every channel closes.
    for (std::uint16_t stream : association_->readable_streams()) {
      while (auto message = association_->read(stream)) on_stream_message(now, std::move(*message));
    }
    // Comes after the messages just read and before the ChannelClosed events that close_all()
    // adds.
    events_.push_back(SessionLost{lost->reason});
    close_all();
  } else if (auto* closed = std::get_if<sctp::StreamClosed>(&event)) {
    // Messages that arrived before the reset belong to the channel: hand them over first.
    while (auto message = association_->read(closed->stream_id)) on_stream_message(now, std::move(*message));
    // Looked up only after the reads above, as an OPEN among them can bind the stream; that
    // channel is then reported opened and closed in turn.
    if (auto id = channel_of(closed->stream_id)) {
      Entry& entry = channels_.at(*id);
      // The stream is already reset, so the channel is marked closed without queuing another
      // CLOSE.
      if (entry.channel) entry.channel->mark_closed();
      report_closed(*id, entry);
    }
  } else if (auto* low = std::get_if<sctp::BufferedAmountLow>(&event)) {
    if (auto id = channel_of(low->stream_id)) events_.push_back(ChannelBufferedAmountLow{*id});
  } else if (auto* high = std::get_if<sctp::BufferedAmountHigh>(&event)) {
    if (auto id = channel_of(high->stream_id)) events_.push_back(ChannelBufferedAmountHigh{*id});
  } else if (std::holds_alternative<sctp::Drained>(event)) {
    // After a Lost this reports nothing again, since each entry remembers that its close was
    // reported.
    close_all();  // a local close() ends here without Lost
  }
  // StreamReadable is served by read_streams(); BufferedAmountDecreased is read through buffered_amount().
}

void DataChannelSession::open_pending(base::Instant now) {
  // Negotiated ids first, so that no allocated id takes one of them.
  for (bool negotiated : {true, false}) {
    for (auto& [id, entry] : channels_) {
      // Passes over channels already bound, those closed before the association came up, and those
      // of the other pass. As the DTLS client with channel 0 unnumbered and channel 1 negotiated
      // on stream 0, the first pass binds channel 1 to 0 and the second gives channel 0 stream 2.
      if (entry.channel || entry.close_reported || entry.options.negotiated_id.has_value() != negotiated) continue;
      auto stream = negotiated ? base::Result<std::uint16_t>(*entry.options.negotiated_id) : allocate();
      if (!stream.ok()) {
        // The entry stays without a stream: send() keeps answering that it is not open yet, and
        // close() can still end it.
        events_.push_back(ChannelError{id, stream.error().message});
        continue;
      }
      // Marks the stream as used before the next allocate(), and changes only the stream map, so
      // the loop over channels_ stays valid.
      bind(now, id, *stream);
    }
  }
}

base::Result<std::uint16_t> DataChannelSession::allocate() const {
  return allocate_stream_id(association_->role(), association_->stream_limit(), [&](std::uint16_t s) {
    // A closed channel leaves by_stream_ at once, while its reset may still be running. Without
    // the second test a new channel could get a stream that is still being reset.
    return by_stream_.contains(s) || association_->is_stream_resetting(s);
  });
}

// Gives a channel its stream. The OPEN is queued by dial() and so goes first, followed by the
// thresholds kept since before the channel had a stream.
void DataChannelSession::bind(base::Instant now, ChannelId id, std::uint16_t stream) {
  Entry& entry = channels_.at(id);
  const ChannelOptions& o = entry.options;
  const ChannelReliability reliability = channel_type_for(o.ordered, o.max_retransmits, o.max_packet_lifetime);
  entry.channel = DataChannel::dial(
      stream, ChannelConfig{o.label, o.protocol, o.negotiated_id.has_value(), kDefaultPriority, reliability.type,
                            reliability.parameter});
  entry.channel->set_buffered_amount_low_threshold(entry.low_threshold);
  entry.channel->set_buffered_amount_high_threshold(entry.high_threshold);
  by_stream_[stream] = id;
  flush(now, entry);
  // Only a negotiated channel is open at this point. A dialled one is reported when the peer's ACK
  // or first data arrives, and until then may have a deadline.
  if (entry.channel->is_open()) {
    events_.push_back(ChannelOpened{id, false});
  } else if (open_timeout_) {
    entry.open_deadline = now + *open_timeout_;
  }
}

void DataChannelSession::read_streams(base::Instant now) {
  for (std::uint16_t stream : association_->readable_streams()) {
    // Checked before every read, so what does not fit stays in the association, and an OPEN or ACK
    // waits there too. Only data messages raise the count. The reads for a closed stream or a lost
    // association do not check it, so held_ can exceed the limit.
    while (held_ < kMaxHeldMessages) {
      auto message = association_->read(stream);
      if (!message) break;
      on_stream_message(now, std::move(*message));
    }
  }
}

// Routes one message: on a bound stream it goes to that channel, on an unbound one it must be an
// OPEN that creates a channel.
void DataChannelSession::on_stream_message(base::Instant now, sctp::Message message) {
  auto it = by_stream_.find(message.stream_id);
  ChannelId id = 0;
  if (it == by_stream_.end()) {
    if (association_->is_stream_resetting(message.stream_id)) return;  // late traffic of a closed channel
    auto accepted = accept_peer_channel(message);
    if (!accepted.ok()) {
      base::diag("datachannel: ", accepted.error().message);
      return;
    }
    id = next_id_++;
    const ChannelConfig& c = accepted->config();
    Entry accepted_entry;
    accepted_entry.options = ChannelOptions{c.label, c.protocol, !is_unordered(c.channel_type), std::nullopt,
                                            std::nullopt, std::nullopt};
    // c refers into accepted, so the options have to be copied out before this move.
    accepted_entry.channel = std::move(accepted).value();
    channels_[id] = std::move(accepted_entry);
    by_stream_[message.stream_id] = id;
    Entry& entry = channels_.at(id);
    // A dialled channel's stream gets its reliability when deliver() handles the OPEN. An accepted
    // channel sends no OPEN, so the peer's type is applied to the stream here, before the ACK is
    // flushed.
    const base::Status configured = association_->open_stream(
        message.stream_id, stream_reliability(entry.channel->config().channel_type,
                                              entry.channel->config().reliability_parameter));
    if (!configured.ok()) base::diag("datachannel: ", configured.error().message);
    events_.push_back(ChannelOpened{id, true});
    flush(now, entry);
    return;
  }
  id = it->second;
  Entry& entry = channels_.at(id);
  if (!entry.channel) return;
  // Remembered so that the change to open is reported once. If data comes ahead of the ACK,
  // ChannelOpened is queued first and the message after it.
  const bool was_open = entry.channel->is_open();
  const base::Status handled = entry.channel->handle_message(message.ppid, message.payload);
  if (!handled.ok()) {
    base::diag("datachannel: ", handled.error().message);  // one bad message does not end the channel
    return;
  }
  if (!was_open && entry.channel->is_open()) {
    // The peer has answered, so the open timeout no longer applies.
    entry.open_deadline.reset();
    events_.push_back(ChannelOpened{id, false});
  }
  while (auto received = entry.channel->poll_message()) {
    events_.push_back(ChannelMessage{id, received->is_string, std::move(received->data)});
    ++held_;
  }
  flush(now, entry);
}

base::Result<DataChannel> DataChannelSession::accept_peer_channel(const sctp::Message& message) {
  const bool is_dcep = ppid_from_wire(message.ppid) == PayloadProtocolIdentifier::Dcep;
  // RFC 8832 section 6: the peer opens channels on ids of its own DTLS role's parity, and an OPEN
  // that breaks that or does not parse closes the stream at once, without an ACK.
  const sctp::Role peer_role = association_->role() == sctp::Role::Client ? sctp::Role::Server : sctp::Role::Client;
  // A client takes even streams and a server odd ones. If this side is the client, the peer must
  // use odd ones, so an OPEN on stream 4 is refused: 4 % 2 is 0, not 1.
  if (is_dcep && message.stream_id % 2 != first_stream_id(peer_role)) {
    reset_refused(message.stream_id);
    return base::peer_error("data channel: the peer opened stream " + std::to_string(message.stream_id) +
                            ", which belongs to this side's DTLS role; the stream is reset");
  }
  auto accepted = DataChannel::accept(message.stream_id, message.ppid, message.payload);
  // Other DCEP messages on an unbound stream, such as a stray ACK, also end in a reset. Data there
  // is refused with an error, but its stream is left alone.
  if (!accepted.ok() && is_dcep) {
    reset_refused(message.stream_id);
    return accepted.error().with_context("data channel: refused the OPEN on stream " +
                                         std::to_string(message.stream_id) + " and reset it");
  }
  return accepted;
}

void DataChannelSession::reset_refused(std::uint16_t stream) {
  const base::Status reset = association_->reset_stream(last_now_, stream);
  if (!reset.ok()) base::diag("datachannel: ", reset.error().message);
}

// Hands all queued messages of a bound channel to the association; entry.channel must be set. A
// failed delivery is logged and the rest still go, as there is no caller to tell. send() delivers
// its message itself because it has to return the error.
void DataChannelSession::flush(base::Instant now, Entry& entry) {
  while (auto out = entry.channel->poll_outgoing()) {
    const base::Status delivered = deliver(*association_, now, *out);
    if (!delivered.ok()) base::diag("datachannel: ", delivered.error().message);
  }
}

// Every close ends here, whichever side or timer caused it, and the flag makes repeated calls
// harmless.
void DataChannelSession::report_closed(ChannelId id, Entry& entry) {
  if (entry.close_reported) return;
  entry.close_reported = true;
  events_.push_back(ChannelClosed{id});
  // Unbinding frees the stream id and keeps late messages away from the closed channel. The
  // DataChannel stays in the entry, so config() and stream_id() still work.
  if (entry.channel) by_stream_.erase(entry.channel->stream_id());
}

void DataChannelSession::close_all() {
  // From here on create_channel() refuses for good.
  closed_ = true;
  for (auto& [id, entry] : channels_) {
    if (entry.channel) entry.channel->mark_closed();
    report_closed(id, entry);
  }
}

base::Result<ChannelId> DataChannelSession::create_channel(base::Instant now, const ChannelOptions& options) {
  if (closed_) return base::state_error("connection closed");
  if (options.max_packet_lifetime && options.max_retransmits) {
    return base::invalid_input("both max_packet_life_time and max_retransmits was set");
  }
  if (options.negotiated_id) {
    const std::uint16_t wanted = *options.negotiated_id;
    // Before the association is up negotiated ids are not in by_stream_, so waiting channels are
    // searched as well: of two channels that ask for id 5, the second is refused here and not when
    // both are bound.
    const bool pending_twin = std::any_of(channels_.begin(), channels_.end(), [&](const auto& item) {
      return !item.second.channel && !item.second.close_reported && item.second.options.negotiated_id == wanted;
    });
    if (by_stream_.contains(wanted) || pending_twin) {
      return base::invalid_input("data channel: stream id " + std::to_string(wanted) + " is in use");
    }
  }
  const ChannelId id = next_id_++;
  Entry entry;
  entry.options = options;
  channels_[id] = std::move(entry);
  if (association_->state() != sctp::AssociationState::Connected) return id;  // opened on Connected
  auto stream = options.negotiated_id ? base::Result<std::uint16_t>(*options.negotiated_id) : allocate();
  if (!stream.ok()) {
    // The caller gets the error and no id, so the entry must go. The number itself is not used
    // again.
    channels_.erase(id);
    return stream.error();
  }
  bind(now, id, *stream);
  return id;
}

base::Status DataChannelSession::send(base::Instant now, ChannelId id, base::ByteView data, bool is_string) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::state_error("data channel closed");
  Entry& entry = it->second;
  // Tested before the check for a missing stream: a channel closed before it was bound has no
  // DataChannel and must answer closed, not "not open yet".
  if (entry.close_reported || (entry.channel && entry.channel->state() == ChannelState::Closed)) {
    return base::state_error("data channel closed");
  }
  if (!entry.channel) return base::state_error("data channel is not open yet");
  // Refused before write(), so a message that is too large leaves nothing in the channel's queue.
  if (DataChannel::wire_size(data.size()) > association_->max_message_size()) {
    return base::invalid_input("outbound packet larger than maximum message size");
  }
  ORV_TRY(entry.channel->write(data, is_string));
  auto out = entry.channel->poll_outgoing();
  // write() queues exactly one message; earlier control messages were flushed when they were queued.
  return deliver(*association_, now, *out);
}

// Reports the close at once, without waiting for the reset to finish. A channel that has no stream
// yet is only marked, and open_pending() then skips it. Closing twice succeeds and reports nothing
// new.
base::Status DataChannelSession::close(base::Instant now, ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::state_error("data channel closed");
  Entry& entry = it->second;
  if (entry.close_reported) return {};
  if (entry.channel) {
    entry.channel->close();
    if (association_->state() == sctp::AssociationState::Connected) flush(now, entry);
  }
  report_closed(id, entry);
  return {};
}

// Gives 0 for an unknown id and for a channel that has no stream yet.
std::uint64_t DataChannelSession::buffered_amount(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.channel) return 0;
  return association_->buffered_amount(it->second.channel->stream_id());
}

base::Status DataChannelSession::set_buffered_amount_low_threshold(ChannelId id, std::uint32_t value) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::state_error("data channel closed");
  // Kept in the entry for bind() to hand over later. If the channel is already bound, the value
  // also goes to the stream now, as a THRESHOLD control message through flush().
  it->second.low_threshold = value;
  if (it->second.channel) {
    it->second.channel->set_buffered_amount_low_threshold(value);
    flush(last_now_, it->second);
  }
  return {};
}

base::Status DataChannelSession::set_buffered_amount_high_threshold(ChannelId id, std::uint32_t value) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return base::state_error("data channel closed");
  it->second.high_threshold = value;
  if (it->second.channel) {
    it->second.channel->set_buffered_amount_high_threshold(value);
    flush(last_now_, it->second);
  }
  return {};
}

std::optional<ChannelState> DataChannelSession::state(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  // Asked first, because a channel closed before it was bound has no DataChannel and would
  // otherwise read as connecting.
  if (it->second.close_reported) return ChannelState::Closed;
  if (!it->second.channel) return ChannelState::Connecting;
  return it->second.channel->state();
}

// Still answers after the channel closed, when a newer channel may already be using the same
// stream.
std::optional<std::uint16_t> DataChannelSession::stream_id(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.channel) return std::nullopt;
  return it->second.channel->stream_id();
}

const ChannelConfig* DataChannelSession::config(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.channel) return nullptr;
  // Points into the map entry. Entries are not erased once their id has been returned, and
  // std::map does not move its elements, so the pointer holds for the session's lifetime.
  return &it->second.channel->config();
}

}  // namespace rtc::datachannel
