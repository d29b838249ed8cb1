// Association: one SCTP association (RFC 4960) carried over DTLS (RFC 8261), sans-IO.
//
// The owner feeds the SCTP packets that DTLS decrypted (handle_receive), the time (handle_timeout),
// and the application's messages (send), and drains the SCTP packets to encrypt (poll_transmit) and
// the events (poll_event). Drain rule: after every call that takes `now` and after send(), read(),
// reset_stream() and close(), call poll_transmit() and poll_event() until both give nothing, then
// arm a timer for poll_timeout().
//
// Several associations may live in one process and on different threads: they share one
// process-wide SCTP stack (reference-counted, started by the first association or StackReference
// and stopped after the last). One association is used by one thread at a time. SCTP timers run only from
// handle_timeout(); the stack starts no timer or receive thread of its own. Two figures inside the
// stack still follow the wall clock rather than `now`: the Lifetime of partially reliable messages
// and the check, when a retransmission timer fires, that a chunk has been outstanding for one RTO.
// With `now` from the monotonic clock both agree; on a virtual clock that runs ahead of real time a
// lost last chunk is retransmitted only once real time has caught up (loss with later traffic is
// repaired by fast retransmission as usual).
//
// Retransmission is tuned for interactive links: the retransmission timeout starts at 250 ms and
// stays between 100 ms and 10 s (RFC 4960's 3 s, 1 s and 60 s would stall a channel for a second
// on every lost packet that no later traffic reveals), and the peer is acknowledged within 20 ms
// (not 200 ms), so that its round-trip estimate stays close to the path's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/sctp/association_event.hpp"

namespace rtc::sctp {

enum class AssociationState { Connecting, Connected, Closed };
const char* to_string(AssociationState state);

// One whole user message as it arrived on a stream.
struct Message {
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;      // payload protocol identifier, host byte order
  bool unordered = false;
  base::Bytes payload;
};

// StackReference keeps the process-wide SCTP stack started while it lives. Without one, the first
// association starts the stack, on the handshake's path (starting it runs a thread up and builds its
// tables); an owner that will make an association holds a reference from the start. Any thread.
class StackReference {
 public:
  StackReference();  // starts the stack unless it runs already
  ~StackReference();
  StackReference(StackReference&& other) noexcept;
  StackReference& operator=(StackReference&& other) noexcept;
  StackReference(const StackReference&) = delete;
  StackReference& operator=(const StackReference&) = delete;

 private:
  bool held_ = false;
};

class Association {
 public:
  // create() starts the process-wide stack when needed. The client sends its INIT at once (the
  // packet is ready in poll_transmit()), so create it once the DTLS handshake is complete; the server
  // may be created earlier and waits for the peer's INIT. Errors: settings out of
  // range (no streams, a zero message size, an MTU below 256) or a failure of the stack.
  static base::Result<std::unique_ptr<Association>> create(Role role, const AssociationSettings& settings,
                                                           base::Instant now);
  // open() makes and configures the association's socket ahead of its start, for an owner that
  // knows the association will come (once both descriptions are applied) but not yet when: the
  // socket's making then falls outside the path from the DTLS handshake to the open channels. A
  // server listens from here on; a client sends nothing until start(). Errors as create().
  static base::Result<std::unique_ptr<Association>> open(Role role, const AssociationSettings& settings,
                                                         base::Instant now);
  // start() takes the path MTU known once DTLS is up (at least 256) and, on a client, sends the
  // INIT; once only, on an association made by open() ("sctp: association already started").
  base::Status start(base::Instant now, std::uint32_t mtu);
  ~Association();  // aborts a live association (the ABORT is dropped with the rest of the queue)
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // handle_receive() takes one SCTP packet from the peer. Malformed packets are dropped by the stack.
  void handle_receive(base::Instant now, base::ByteView packet);
  // handle_timeout() runs the SCTP timers up to `now` and retries sends that met a full buffer.
  void handle_timeout(base::Instant now);

  std::optional<base::Bytes> poll_transmit();
  std::optional<AssociationEvent> poll_event();
  // poll_timeout() is the next time handle_timeout() should run; none once the association is
  // closed, and none for a client opened but not started.
  // The stack exposes no next-expiry time, so the owner drives it on a tick: 10 ms after the latest
  // `now` seen while anything is under way (the handshake, data not yet acknowledged or still queued,
  // a stream reset, an acknowledgement this side still owes), else 1 s, when only the heartbeat timer
  // runs. Timers thus fire at most one tick late; calling handle_timeout() later only delays them,
  // nothing is lost.
  std::optional<base::Instant> poll_timeout() const;

  // open_stream() sets the delivery of a stream's outgoing messages; streams not opened are ordered
  // and reliable. Fails with "Stream closed" while the stream is being reset.
  base::Status open_stream(std::uint16_t stream_id, StreamReliability reliability);

  // send() queues one message. It is refused, and never half-sent, when it is empty, when it exceeds
  // the negotiated size ("outbound packet larger than maximum message size"), before the association
  // is established ("SCTP is not established"), after it closed ("association closed"), or on a stream
  // that is being reset ("Stream closed"). Accepted bytes count in buffered_amount() until the peer
  // acknowledges (or a partially reliable message is abandoned). A full send buffer does not fail: the
  // message waits here and is handed to the stack as room frees.
  base::Status send(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload);
  // This send() delivers the one message as `delivery` says, whatever the stream's setting (for
  // example ordered and reliable for a control message on a partially reliable stream).
  base::Status send(base::Instant now, std::uint16_t stream_id, std::uint32_t ppid, base::ByteView payload,
                    StreamReliability delivery);

  // read() takes the next whole message of a stream. Unread data is held up to the receive-buffer size;
  // beyond that the stack stops reading and its receive window throttles the peer.
  std::optional<Message> read(std::uint16_t stream_id);
  // readable_streams() lists the streams that hold unread messages, ascending.
  std::vector<std::uint16_t> readable_streams() const;

  // reset_stream() closes a stream (RFC 6525 outgoing reset, RFC 8831 section 6.7) after the messages
  // already accepted on it. The caller treats the stream as closed at once; no StreamClosed event is
  // raised for a reset this side started. The id can be used again once the peer reset its side too.
  base::Status reset_stream(base::Instant now, std::uint16_t stream_id);
  // is_stream_resetting() is true from a reset until both directions are reset.
  bool is_stream_resetting(std::uint16_t stream_id) const;

  // Buffered amount: bytes accepted by send() on the stream and not yet acknowledged. It falls to 0
  // whenever all data is acknowledged. Per-stream attribution follows the send order.
  std::uint64_t buffered_amount(std::uint16_t stream_id) const;
  std::uint64_t total_buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint16_t stream_id, std::uint32_t value);
  void set_buffered_amount_high_threshold(std::uint16_t stream_id, std::uint32_t value);

  // close() aborts the association; Lost is not raised, Drained is.
  void close(base::Instant now);

  AssociationState state() const;
  Role role() const;
  std::uint32_t max_message_size() const;
  // stream_limit() is, once established, the smaller of our outbound streams and the peer's inbound.
  std::optional<std::uint16_t> stream_limit() const;

 private:
  struct Impl;
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc::sctp
