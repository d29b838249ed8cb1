// The interceptor interface: one element of the ordered chain that every RTP packet and RTCP
// compound of a peer connection passes, and the messages and events that travel through it.
//
// Sans-IO: nothing here reads a clock, sleeps or starts a thread; every call carries `now` and every
// output is queued for polling. One thread drives a chain at a time (the peer connection's).
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/interceptor/stream_info.hpp"
#include "rtc/rtcp/packet.hpp"
#include "rtc/rtp/packet.hpp"

namespace rtc::interceptor {

// An attribute carried with a packet: a kind and a real value, copied from input to output.
struct Attribute {
  std::uint32_t kind = 0;
  double value = 0.0;
};
using Attributes = std::vector<Attribute>;

// The attribute the NACK responder puts on the packets it resends, so that a pacer lets them pass the
// packets waiting behind (a receiver holds frames until the resend arrives).
inline constexpr std::uint32_t kRetransmissionAttribute = 0x52545820;  // "RTX "

// The attribute an interceptor puts on an outbound packet to learn when it reaches the socket: its
// value is a number of the interceptor's choosing, a whole number below 2^53. The chain's owner hands
// it back with the departure time through Chain::handle_departure once the packet has left, which
// is later than the `now` it passed the chain with by whatever the packet waited in between
// (encryption, the queue to the socket, a thread held up on a busy machine).
inline constexpr std::uint32_t kDepartureAttribute = 0x44455054;  // "DEPT"

inline bool has_attribute(const Attributes& attributes, std::uint32_t kind) {
  for (const auto& a : attributes) {
    if (a.kind == kind) return true;
  }
  return false;
}

// One RTP packet or one RTCP compound.
using Payload = std::variant<rtp::Packet, std::vector<rtcp::Packet>>;

struct Message {
  base::Instant now{};
  std::any transport;  // the caller's transport context, carried through unchanged
  Payload packet;
  Attributes attributes;
};

// The congestion estimator's new target (bits per second), whether the path has shown headroom
// above it (no delay growth, decrease or loss while this sender used well below the target), and
// whether the path set it (the bottleneck's queue as the delay shows it, or heavy loss: not a guess,
// nor the loss bound's reading of a lossy link); interceptors that pace or shape traffic follow it,
// and the chain hands it to its owner as well.
struct TargetBitrateChanged {
  double bps = 0.0;
  bool headroom = false;
  bool path_limited = false;
};
using Event = std::variant<TargetBitrateChanged>;

// Interceptor: reads travel upward (from the wire towards the application), writes travel
// downward. Every handle_* call may queue outputs; the chain drains poll_read, poll_write and
// poll_event after each call. The defaults pass packets through unchanged and ignore streams,
// events and timers.
class Interceptor {
 public:
  Interceptor() = default;
  virtual ~Interceptor() = default;
  Interceptor(const Interceptor&) = delete;
  Interceptor& operator=(const Interceptor&) = delete;

  virtual void bind_local_stream(const StreamInfo& /*info*/) {}
  virtual void unbind_local_stream(const StreamInfo& /*info*/) {}
  virtual void bind_remote_stream(const StreamInfo& /*info*/) {}
  virtual void unbind_remote_stream(const StreamInfo& /*info*/) {}

  // handle_read() takes an inbound message; an error drops it.
  virtual base::Status handle_read(Message message) {
    read_out_.push_back(std::move(message));
    return {};
  }
  // handle_write() takes an outbound message; an error drops it.
  virtual base::Status handle_write(Message message) {
    write_out_.push_back(std::move(message));
    return {};
  }
  // handle_event() receives the events that other interceptors of the chain raise.
  virtual void handle_event(base::Instant /*now*/, const Event& /*event*/) {}
  // handle_timeout() runs whatever is due at `now` (the chain calls it on every tick).
  virtual base::Status handle_timeout(base::Instant /*now*/) { return {}; }
  // poll_timeout() is the next instant at which handle_timeout has work, or none.
  virtual std::optional<base::Instant> poll_timeout() const { return std::nullopt; }
  // handle_departure() reports that the packet that carried kDepartureAttribute with `id` reached
  // the socket at `at`. Every interceptor hears every report; each keeps to the ids it gave.
  virtual void handle_departure(std::uint64_t /*id*/, base::Instant /*at*/) {}
  virtual void close() {}

  std::optional<Message> poll_read() { return pop_from(read_out_); }
  std::optional<Message> poll_write() { return pop_from(write_out_); }
  std::optional<Event> poll_event() {
    if (events_out_.empty()) return std::nullopt;
    Event e = events_out_.front();
    events_out_.pop_front();
    return e;
  }

  // pop_from() takes the oldest message of a queue.
  static std::optional<Message> pop_from(std::deque<Message>& q) {
    if (q.empty()) return std::nullopt;
    Message m = std::move(q.front());
    q.pop_front();
    return m;
  }

 protected:
  std::deque<Message> read_out_;
  std::deque<Message> write_out_;
  std::deque<Event> events_out_;
};

// Helpers for interceptors that inspect messages.
inline const rtp::Packet* as_rtp(const Message& m) { return std::get_if<rtp::Packet>(&m.packet); }
inline rtp::Packet* as_rtp(Message& m) { return std::get_if<rtp::Packet>(&m.packet); }
inline const std::vector<rtcp::Packet>* as_rtcp(const Message& m) {
  return std::get_if<std::vector<rtcp::Packet>>(&m.packet);
}

// rtcp_message() wraps generated RTCP packets for the write path.
inline Message rtcp_message(base::Instant now, std::vector<rtcp::Packet> packets) {
  return Message{now, {}, Payload(std::move(packets)), {}};
}

}  // namespace rtc::interceptor
