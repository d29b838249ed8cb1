/*
 * Drives one SCTP association as a state machine that does no network input or output itself.
 * Packets and time enter through handle_receive() and handle_timeout(), which first move the
 * stack's timers to `now` and then call pump(). That reads the socket dry, turning data into
 * unread messages and notifications into state changes, then settles the buffered amounts and
 * hands waiting sends to the stack. Results leave through two queues, the outbox of packets and
 * the list of events, which the owner drains. Messages and stream resets share one first-in
 * first-out queue, so a reset cannot overtake data accepted before it.
 */
#include "rtc/sctp/association.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "usrsctp_socket.hpp"

namespace rtc::sctp {
namespace {

constexpr auto kTimerTick = std::chrono::milliseconds(10);  // the stack exposes no next-expiry time
// While nothing is under way only the heartbeat timer (30 s) runs: a coarse tick serves it.
constexpr auto kIdleTick = std::chrono::seconds(1);
constexpr std::uint32_t kMinMtu = 256;

// Per-stream bookkeeping, made on first use of an id and kept until the association goes.
// `buffered` covers messages both in `pending` and in the stack. The reset flags form a small
// handshake: `resetting` blocks new sends until both done flags are set, whichever side began.
struct StreamState {
  StreamReliability reliability;
  std::uint64_t buffered = 0;
  std::uint32_t low_threshold = 0;
  std::uint32_t high_threshold = 0xFFFFFFFF;
  bool resetting = false;      // an outgoing or incoming reset is under way
  bool reset_out_done = false;
  bool reset_in_done = false;
  std::deque<Message> unread;
  base::Bytes partial;         // pieces of a message not yet complete
  bool partial_too_long = false;
};

// A message or a stream reset waiting to be handed to the stack, in the order the owner asked.
struct PendingSend {
  bool is_reset = false;
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  base::Bytes payload;
  std::optional<StreamReliability> delivery;  // none: the stream's
};

// A message the stack holds: its payload length and what it added to the stack's send-buffer count.
struct InStack {
  std::uint16_t stream_id;
  std::uint64_t length;
  std::uint64_t cost;
};

}  // namespace

// Lives on the heap behind a unique_ptr, so its address stays fixed while the Association changes
// hands. The socket depends on that, as it keeps routing packets to the `outbox` whose address it
// got in open().
struct Association::Impl {
  Role role;
  AssociationSettings settings;
  AssociationState state = AssociationState::Connecting;
  bool started = false;  // start() ran: a client sent its INIT
  detail::Outbox outbox;
  std::unique_ptr<detail::UsrsctpSocket> socket;
  std::deque<AssociationEvent> events;
  base::Instant last_now{};
  std::optional<base::Instant> last_data_at;  // the latest DATA from the peer: an acknowledgement may be owed
  bool drained_raised = false;
  std::optional<std::uint16_t> stream_limit;

  std::unordered_map<std::uint16_t, StreamState> streams;
  std::deque<PendingSend> pending;
  // Same order as the messages went to the stack. Freed bytes are charged to the front entry
  // first, so the order must not change.
  std::deque<InStack> in_stack;
  std::uint64_t stack_use = 0;      // the stack's send-buffer count when last read
  std::uint64_t freed_credit = 0;   // bytes the stack released that no whole message has used up yet
  std::uint64_t total_buffered = 0;
  std::uint64_t held_bytes = 0;     // unread bytes held in the stream queues
  // What one read from the stack fills. Left uninitialised: zeroing its 256 KiB touched 64 fresh
  // pages on every association's creation (set-up paid a page fault for each), where a read touches
  // only the pages a message fills.
  std::unique_ptr<std::uint8_t[]> receive_buffer;
  std::size_t receive_buffer_size = 0;
  std::span<std::uint8_t> receive_space() { return {receive_buffer.get(), receive_buffer_size}; }

  // Inserts a default entry for an unknown id, which may rehash the map: references to other
  // streams stay valid, iterators do not.
  StreamState& stream(std::uint16_t id) { return streams[id]; }

  // Events are only queued, never delivered by callback, so the owner cannot re-enter the
  // association halfway through a state change.
  void raise(AssociationEvent event) { events.push_back(std::move(event)); }

  // Can be reached more than once, for example by close() and then by a loss notification; the
  // flag keeps Drained to one. Waiting sends are dropped, but unread messages stay in their queues
  // and read() still returns them.
  void finish_closed() {
    state = AssociationState::Closed;
    pending.clear();
    if (!drained_raised) {
      drained_raised = true;
      raise(Drained{});
    }
  }

  void pump();
  void receive_all();
  void on_data(const detail::ReceiveResult& fragment);
  void on_notification(const detail::Notification& n);
  void on_stream_reset(const detail::Notification& n);
  void flush_pending();
  void update_accounting();
  void release(std::uint16_t stream_id, std::uint64_t length);
  bool busy() const;
  base::Status queue(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload,
                     std::optional<StreamReliability> delivery);
};

// Chooses between the fine and the coarse tick in poll_timeout(). A missing case here would not
// lose anything, but would let a timer fire up to a second late instead of 10 ms.
bool Association::Impl::busy() const {
  if (state != AssociationState::Connected) return true;  // the handshake runs on the init timers
  if (!pending.empty() || !in_stack.empty() || stack_use > 0) return true;
  // The extra tick covers an acknowledgement that falls due between two ticks: the fine tick has
  // to last until the first one after the delay has passed.
  if (last_data_at && last_now - *last_data_at <= detail::kAckDelay + kTimerTick) return true;
  return std::any_of(streams.begin(), streams.end(), [](const auto& item) { return item.second.resetting; });
}

// The order matters. A server must accept the peer before there is anything to read. Reading comes
// next because it may set the state to Connected, free send-buffer room or queue a reset in answer
// to the peer's. Accounting and flushing then act on all of that in the same call.
void Association::Impl::pump() {
  if (state == AssociationState::Closed && socket == nullptr) return;
  if (role == Role::Server && state == AssociationState::Connecting) socket->accept_pending();
  receive_all();
  // Only tested when the held bytes are at the limit, since that is when receive_all() stops
  // before it has emptied the socket. Below the limit the notification itself arrives and carries
  // its own reason.
  if (state == AssociationState::Connected && held_bytes >= settings.receive_buffer && !socket->association_alive()) {
    // The owner is not reading, so the stack's loss notification waits behind the data: report it now.
    raise(Lost{"association ended while data was unread"});
    finish_closed();
  }
  if (state == AssociationState::Connected) {
    update_accounting();
    flush_pending();
  }
}

// The limit is checked before each read, so the total may pass it by the message that crosses it:
// with a limit of 1048576 and 1048575 bytes held, one more read still takes place. Pieces of an
// unfinished message do not count until the message is whole.
void Association::Impl::receive_all() {
  detail::Notification notification;
  while (held_bytes < settings.receive_buffer) {
    const detail::ReceiveResult r = socket->receive(receive_space(), notification);
    switch (r.kind) {
      case detail::ReceiveResult::Kind::Data: on_data(r); break;
      case detail::ReceiveResult::Kind::Notification: on_notification(notification); break;
      case detail::ReceiveResult::Kind::Empty:
      case detail::ReceiveResult::Kind::Failed: return;
    }
  }
}

// Collects the pieces of a message per stream and publishes it at end_of_record. With a limit of
// 65536, a piece of 65536 bytes is kept; a further piece of 10 makes 65546, so the collected bytes
// are discarded and later pieces ignored until the record ends.
void Association::Impl::on_data(const detail::ReceiveResult& fragment) {
  last_data_at = last_now;
  StreamState& st = stream(fragment.stream_id);
  if (!st.partial_too_long) {
    if (st.partial.size() + fragment.length > settings.max_message_size) {
      st.partial_too_long = true;
      st.partial.clear();
      st.partial.shrink_to_fit();
    } else {
      st.partial.insert(st.partial.end(), receive_buffer.get(), receive_buffer.get() + fragment.length);
    }
  }
  if (!fragment.end_of_record) return;
  if (st.partial_too_long) {
    // The peer broke the negotiated limit; drop this message only and keep the stream going.
    base::diag("sctp: ", "dropped an inbound message on stream " + std::to_string(fragment.stream_id) +
                             " larger than " + std::to_string(settings.max_message_size) + " bytes");
    st.partial_too_long = false;
    return;
  }
  const bool was_empty = st.unread.empty();
  held_bytes += st.partial.size();
  st.unread.push_back(Message{fragment.stream_id, fragment.ppid, fragment.unordered, std::move(st.partial)});
  // The move leaves the vector in an unspecified state, so it is set to empty before the next
  // message's pieces are appended.
  st.partial = {};
  // Raised only on the step from empty to non-empty. A reader that stops before read() returns
  // nothing gets no second event for the messages left.
  if (was_empty) raise(StreamReadable{fragment.stream_id});
}

void Association::Impl::on_notification(const detail::Notification& n) {
  using Type = detail::Notification::Type;
  switch (n.type) {
    case Type::CommUp:
      // A repeated notification must not raise Connected twice, nor bring a closed association
      // back.
      if (state != AssociationState::Connecting) return;
      state = AssociationState::Connected;
      // Uses the current setting, since start() may have replaced the MTU given to open().
      socket->set_path_mtu(settings.mtu);
      stream_limit = socket->stream_limit();
      raise(Connected{});
      return;
    case Type::CommLost:
    case Type::ShutdownComplete: {
      const std::string reason = n.type == Type::CommLost ? "communication lost (error " + std::to_string(n.error) + ")"
                                                          : "shutdown complete";
      // The state before the end decides the event: Lost if it was established, HandshakeFailed if
      // it was still connecting, neither if the owner had closed it already. Both tests must
      // therefore come before finish_closed().
      if (state == AssociationState::Connected) raise(Lost{reason});
      if (state == AssociationState::Connecting) raise(HandshakeFailed{reason});
      finish_closed();
      return;
    }
    case Type::CantStart:
      if (state == AssociationState::Connecting) raise(HandshakeFailed{"association could not be started"});
      finish_closed();
      return;
    // The stack has nothing outstanding, so every message it held is released, whatever the byte
    // accounting had worked out so far. This corrects any drift in that estimate.
    case Type::SenderDry:
      while (!in_stack.empty()) {
        release(in_stack.front().stream_id, in_stack.front().length);
        in_stack.pop_front();
      }
      freed_credit = 0;
      return;
    case Type::StreamReset: on_stream_reset(n); return;
    case Type::PartialDeliveryAborted: {
      StreamState& st = stream(n.stream_id);
      st.partial.clear();
      st.partial_too_long = false;
      return;
    }
    case Type::Restart:
    case Type::Other: return;
  }
}

// Tracks the two halves of a reset. If this side began, `resetting` is already set, and the
// outgoing and incoming results each set one flag. If the peer began, the incoming result marks
// the stream, queues our own reset and raises StreamClosed; the outgoing result then completes it.
void Association::Impl::on_stream_reset(const detail::Notification& n) {
  std::vector<std::uint16_t> ids = n.streams;
  if (ids.empty()) {
    for (const auto& [id, st] : streams) ids.push_back(id);  // an empty list names every stream
  }
  const bool failed = (n.reset_flags & (detail::kResetDenied | detail::kResetFailed)) != 0;
  for (std::uint16_t id : ids) {
    StreamState& st = stream(id);
    if ((n.reset_flags & detail::kResetIncoming) != 0 && !failed) {
      st.reset_in_done = true;
      if (!st.resetting) {
        // The peer closed the channel: close our direction too (RFC 8831 section 6.7).
        st.resetting = true;
        // Goes behind messages already waiting on the association. The flush at the end of pump()
        // hands it over in the same pass if there is room.
        pending.push_back(PendingSend{true, id, 0, {}, {}});
        raise(StreamClosed{id});
      }
    }
    if ((n.reset_flags & detail::kResetOutgoing) != 0) {
      if (failed) base::diag("sctp: ", "peer refused the reset of stream " + std::to_string(id));
      // Set for a refused reset too, so the stream then waits for the peer's half alone.
      st.reset_out_done = true;
    }
    if (st.resetting && st.reset_out_done && st.reset_in_done) {
      // Both directions are reset: the id may carry a new channel.
      st.resetting = st.reset_out_done = st.reset_in_done = false;
      // A new channel on this id starts as ordered and reliable until open_stream() is called
      // again. The thresholds are kept.
      st.reliability = {};
    }
  }
}

// Stops at the first message that does not fit, even if a later one for another stream would.
// Skipping it would break the order between messages and resets, and the send order that
// `in_stack` relies on.
void Association::Impl::flush_pending() {
  while (!pending.empty()) {
    PendingSend& front = pending.front();
    if (front.is_reset) {
      const base::Status status = socket->reset_stream(front.stream_id);
      if (!status.ok()) base::diag("sctp: ", status.error().message);
      pending.pop_front();
      continue;
    }
    // The stream's reliability is looked up at hand-over, not when the message was accepted, so an
    // open_stream() call in between applies to messages still waiting. A delivery given with the
    // message takes precedence.
    const detail::SendOutcome outcome = socket->send(
        front.stream_id, front.ppid, front.delivery.value_or(stream(front.stream_id).reliability), front.payload);
    if (outcome == detail::SendOutcome::WouldBlock) return;
    if (outcome == detail::SendOutcome::Failed) {
      base::diag("sctp: ", "stack refused a message on stream " + std::to_string(front.stream_id));
      // The message will not be sent, so its bytes leave the buffered amount here; it never enters
      // `in_stack`, which is where the others are released from.
      release(front.stream_id, front.payload.size());
      pending.pop_front();
      continue;
    }
    const std::uint64_t use = socket->send_buffer_use();
    // The cost is how much the stack's count grew, which need not equal the payload. If the count
    // goes from 0 to 116 for a 100-byte message, 116 is what must be freed before its 100 bytes
    // are released. If the count fell instead, the difference is credit and the cost is 0.
    const std::uint64_t cost = use > stack_use ? use - stack_use : 0;
    if (use < stack_use) freed_credit += stack_use - use;
    stack_use = use;
    in_stack.push_back(InStack{front.stream_id, front.payload.size(), cost});
    pending.pop_front();
  }
}

// Infers which messages are finished from the fall in the stack's byte count. With two messages of
// cost 1000 and a count falling from 2000 to 500, the credit is 1500: the first is released and
// 500 stays over. When the count reaches 0, the second goes too.
void Association::Impl::update_accounting() {
  const std::uint64_t use = socket->send_buffer_use();
  if (use < stack_use) freed_credit += stack_use - use;
  stack_use = use;
  while (!in_stack.empty() && (use == 0 || in_stack.front().cost <= freed_credit)) {
    freed_credit -= std::min(freed_credit, in_stack.front().cost);
    release(in_stack.front().stream_id, in_stack.front().length);
    in_stack.pop_front();
  }
  // Credit with no message left to claim it, as after a SenderDry, would otherwise release the
  // next message too early.
  if (in_stack.empty()) freed_credit = 0;
}

// Lowers the counts, clamped so that the unsigned values cannot wrap. The low event marks a
// crossing: with a threshold of 100, going from 150 to 90 raises it, and from 90 to 40 does not.
// With the default threshold of 0 it comes when the stream is empty.
void Association::Impl::release(std::uint16_t stream_id, std::uint64_t length) {
  StreamState& st = stream(stream_id);
  const std::uint64_t before = st.buffered;
  st.buffered -= std::min(before, length);
  total_buffered -= std::min(total_buffered, length);
  if (before == st.buffered) return;
  raise(BufferedAmountDecreased{stream_id, before - st.buffered});
  if (before > st.low_threshold && st.buffered <= st.low_threshold) raise(BufferedAmountLow{stream_id});
}

namespace {

base::Status check_mtu(std::uint32_t mtu) {
  if (mtu < kMinMtu) return base::invalid_input("sctp: MTU " + std::to_string(mtu) + " is below " + std::to_string(kMinMtu));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Association>> Association::create(Role role, const AssociationSettings& settings,
                                                                base::Instant now) {
  ORV_ASSIGN_OR_RETURN(auto association, open(role, settings, now));
  ORV_TRY(association->start(now, settings.mtu));
  return association;
}

base::Result<std::unique_ptr<Association>> Association::open(Role role, const AssociationSettings& settings,
                                                              base::Instant now) {
  if (settings.streams == 0) return base::invalid_input("sctp: the stream count must be at least 1");
  if (settings.max_message_size == 0) return base::invalid_input("sctp: the message size limit must be at least 1");
  ORV_TRY(check_mtu(settings.mtu));
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->settings = settings;
  // A buffer smaller than the largest allowed message could never take that message whole, and it
  // would block the queue for good.
  impl->settings.send_buffer = std::max(settings.send_buffer, settings.max_message_size);
  impl->settings.receive_buffer = std::max(settings.receive_buffer, settings.max_message_size);
  impl->last_now = now;
  // Bounds one read, not one message: with a limit above 262144, a larger message comes in several
  // pieces that on_data() joins.
  impl->receive_buffer_size = std::min<std::uint32_t>(impl->settings.max_message_size, 262144);
  impl->receive_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(impl->receive_buffer_size);
  ORV_ASSIGN_OR_RETURN(impl->socket, detail::UsrsctpSocket::open(role, impl->settings, &impl->outbox));
  detail::UsrsctpSocket::advance_timers(now);
  return std::unique_ptr<Association>(new Association(std::move(impl)));
}

base::Status Association::start(base::Instant now, std::uint32_t mtu) {
  Impl& im = *impl_;
  if (im.started) return base::state_error("sctp: association already started");
  if (im.state == AssociationState::Closed || im.socket == nullptr) return base::state_error("association closed");
  // Checked before anything is changed, so after a bad MTU the owner can call start() again.
  ORV_TRY(check_mtu(mtu));
  im.settings.mtu = mtu;
  im.started = true;
  // Time is only ever moved forward here and in the other calls, so an older `now` cannot pull the
  // next timeout back.
  im.last_now = std::max(im.last_now, now);
  if (im.role == Role::Server) return {};  // it listens since open()
  detail::UsrsctpSocket::advance_timers(now);  // the INIT's timer runs from `now`
  return im.socket->connect();
}

StackReference::StackReference() : held_(true) { detail::hold_stack(); }

StackReference::~StackReference() {
  if (held_) detail::release_stack();
}

// The hold moves with the flag: the source is left with false and its destructor releases nothing,
// so each hold_stack() is matched by one release_stack().
StackReference::StackReference(StackReference&& other) noexcept : held_(std::exchange(other.held_, false)) {}

StackReference& StackReference::operator=(StackReference&& other) noexcept {
  // Without this test a self-move would release the hold and still end with `held_` true, and the
  // destructor would release it a second time.
  if (this != &other) {
    if (held_) detail::release_stack();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Association::~Association() {
  impl_->socket.reset();  // before the outbox it routes to
}

void Association::handle_receive(base::Instant now, base::ByteView packet) {
  impl_->last_now = std::max(impl_->last_now, now);
  if (impl_->socket == nullptr || packet.empty()) return;
  // The stack stamps what it sends on the wall clock but arms its timers on the time it was last
  // given: bring that up to `now` first, or a retransmission timer armed on a stale time fires before
  // the chunk has been out for its timeout, finds it too young to resend, and backs off once for
  // nothing (doubling the repair time of a lost packet).
  detail::UsrsctpSocket::advance_timers(now);
  impl_->socket->input(packet);
  impl_->pump();
}

void Association::handle_timeout(base::Instant now) {
  impl_->last_now = std::max(impl_->last_now, now);
  if (impl_->socket == nullptr) return;
  detail::UsrsctpSocket::advance_timers(now);
  impl_->pump();
}

// Does not look at the state, so packets queued before or during a close can still be drained. The
// lock is needed because the stack is shared by associations on different threads, and its output
// may arrive while this one drains.
std::optional<base::Bytes> Association::poll_transmit() {
  std::lock_guard lock(impl_->outbox.mutex);
  if (impl_->outbox.packets.empty()) return std::nullopt;
  base::Bytes packet = std::move(impl_->outbox.packets.front());
  impl_->outbox.packets.pop_front();
  return packet;
}

std::optional<AssociationEvent> Association::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  AssociationEvent event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

std::optional<base::Instant> Association::poll_timeout() const {
  if (impl_->state == AssociationState::Closed) return std::nullopt;
  if (!impl_->started && impl_->role == Role::Client) return std::nullopt;  // nothing under way yet
  // Counts from the latest `now` seen, so every call that takes a time pushes the deadline on: at
  // 500 ms the next is 510 ms when busy and 1500 ms when idle.
  return impl_->last_now + (impl_->busy() ? kTimerTick : kIdleTick);
}

base::Status Association::open_stream(std::uint16_t stream_id, StreamReliability reliability) {
  StreamState& st = impl_->stream(stream_id);
  if (st.resetting) return base::state_error("Stream closed");
  st.reliability = reliability;
  return {};
}

base::Status Association::send(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid,
                               base::ByteView payload) {
  return impl_->queue(now, stream_id, ppid, payload, std::nullopt);
}

base::Status Association::send(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload,
                               StreamReliability delivery) {
  return impl_->queue(now, stream_id, ppid, payload, delivery);
}

// All refusals come before the first change to the counts or the queue, so a failed send leaves no
// trace in the buffered amounts.
base::Status Association::Impl::queue(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid,
                                      base::ByteView payload, std::optional<StreamReliability> delivery) {
  Impl& im = *this;
  im.last_now = std::max(im.last_now, now);
  if (payload.size() > im.settings.max_message_size) {
    return base::invalid_input("outbound packet larger than maximum message size");
  }
  if (payload.empty()) return base::invalid_input("sctp: a message needs at least one byte");
  if (im.state == AssociationState::Closed) return base::state_error("association closed");
  if (im.state == AssociationState::Connecting) return base::state_error("SCTP is not established");
  // Ids start at 0, so a limit of 1024 allows 0 to 1023. Testing before stream() also avoids
  // making an entry for a refused id.
  if (im.stream_limit && stream_id >= *im.stream_limit) {
    return base::invalid_input("sctp: stream " + std::to_string(stream_id) + " is beyond the association's " +
                               std::to_string(*im.stream_limit) + " streams");
  }
  StreamState& st = im.stream(stream_id);
  if (st.resetting) return base::state_error("Stream closed");
  const std::uint64_t before = st.buffered;
  st.buffered += payload.size();
  im.total_buffered += payload.size();
  // The payload is copied because the caller's view need not outlive this call, while the message
  // may wait for room.
  im.pending.push_back(PendingSend{false, stream_id, ppid, base::Bytes(payload.begin(), payload.end()), delivery});
  if (im.socket != nullptr) detail::UsrsctpSocket::advance_timers(now);  // see handle_receive()
  // Raised on the crossing only: with a threshold of 1000, going from 900 to 1100 raises it and a
  // further send does not.
  if (before <= st.high_threshold && st.buffered > st.high_threshold) im.raise(BufferedAmountHigh{stream_id});
  im.flush_pending();
  return {};
}

std::optional<Message> Association::read(std::uint16_t stream_id) {
  Impl& im = *impl_;
  auto it = im.streams.find(stream_id);
  if (it == im.streams.end() || it->second.unread.empty()) return std::nullopt;
  // Noted before the bytes are taken off, because only a full store made receive_all() stop early.
  // In other cases the socket was already read dry and no pump is needed.
  const bool was_full = im.held_bytes >= im.settings.receive_buffer;
  Message message = std::move(it->second.unread.front());
  it->second.unread.pop_front();
  im.held_bytes -= std::min<std::uint64_t>(im.held_bytes, message.payload.size());
  // The message is already moved out at this point: pump() may add streams to the map, after which
  // `it` must not be used.
  if (was_full && im.socket != nullptr) im.pump();  // room again: take more from the stack
  return message;
}

std::vector<std::uint16_t> Association::readable_streams() const {
  std::vector<std::uint16_t> out;
  for (const auto& [id, st] : impl_->streams) {
    if (!st.unread.empty()) out.push_back(id);
  }
  // The map has no order of its own; the sort gives the ascending order the header promises.
  std::sort(out.begin(), out.end());
  return out;
}

// Marks the stream at once, so later sends on it fail, but queues the reset itself behind the
// messages accepted so far. If the send buffer is full it waits there, and a later pump() hands it
// over.
base::Status Association::reset_stream(base::Instant now, std::uint16_t stream_id) {
  Impl& im = *impl_;
  im.last_now = std::max(im.last_now, now);
  if (im.state != AssociationState::Connected) return base::state_error("SCTP is not established");
  StreamState& st = im.stream(stream_id);
  if (st.resetting) return {};  // already closing
  st.resetting = true;
  im.pending.push_back(PendingSend{true, stream_id, 0, {}, {}});
  im.flush_pending();
  return {};
}

bool Association::is_stream_resetting(std::uint16_t stream_id) const {
  // find() rather than stream(), so that a query does not create an entry.
  auto it = impl_->streams.find(stream_id);
  return it != impl_->streams.end() && it->second.resetting;
}

std::uint64_t Association::buffered_amount(std::uint16_t stream_id) const {
  auto it = impl_->streams.find(stream_id);
  return it == impl_->streams.end() ? 0 : it->second.buffered;
}

std::uint64_t Association::total_buffered_amount() const { return impl_->total_buffered; }

// Changing a threshold raises no event by itself; it takes effect at the next change of the
// buffered amount.
void Association::set_buffered_amount_low_threshold(std::uint16_t stream_id, std::uint32_t value) {
  impl_->stream(stream_id).low_threshold = value;
}

void Association::set_buffered_amount_high_threshold(std::uint16_t stream_id, std::uint32_t value) {
  impl_->stream(stream_id).high_threshold = value;
}

// The socket is aborted but kept until destruction, so later calls to handle_receive() and
// handle_timeout() still reach the stack. The state is Closed on return, which is why a loss
// reported afterwards raises no Lost.
void Association::close(base::Instant now) {
  impl_->last_now = std::max(impl_->last_now, now);
  if (impl_->socket != nullptr) impl_->socket->abort();
  impl_->finish_closed();
}

AssociationState Association::state() const { return impl_->state; }
Role Association::role() const { return impl_->role; }
std::uint32_t Association::max_message_size() const { return impl_->settings.max_message_size; }
std::optional<std::uint16_t> Association::stream_limit() const { return impl_->stream_limit; }

}  // namespace rtc::sctp
