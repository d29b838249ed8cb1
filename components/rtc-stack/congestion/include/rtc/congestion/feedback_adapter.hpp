// Matches transport-wide feedback to the packets that were sent: each result pairs a packet's
// send time and size with its arrival time at the receiver, or marks it lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "rtc/interceptor/sequence_unwrapper.hpp"
#include "rtc/rtcp/packet.hpp"

namespace rtc::congestion {

struct PacketResult {
  std::int64_t sequence = 0;  // unwrapped transport-wide sequence number
  std::size_t size = 0;       // bytes on the wire
  base::Instant send_time{};
  // Arrival in the receiver's clock, microseconds from an arbitrary origin; none when lost.
  std::optional<std::int64_t> arrival_us;
  // A packet an earlier feedback reported lost that has arrived after all: reordered, when the
  // earlier loss was no loss, or resent under its own number after a NACK (`resend`), when it was.
  bool late = false;
  // The copy that arrived (or was lost) was a resend: the first copy was lost, whether or not a
  // feedback said so before the resend came (a prompt NACK repairs most losses within one feedback
  // interval).
  bool resend = false;
};

class FeedbackAdapter {
 public:
  // on_sent() records a packet that left with this transport-wide sequence number, and returns the
  // number unwrapped, by which on_departure() names it.
  std::int64_t on_sent(std::uint16_t sequence, std::size_t size, base::Instant send_time);
  // on_departure() replaces the send time of a recorded packet with the time it reached the socket,
  // unless a feedback has reported it received already; an unknown number changes nothing.
  void on_departure(std::int64_t sequence, base::Instant at);

  // on_feedback() returns one result per reported number that was recorded as sent, in sequence
  // order. A number is reported once, except that one reported lost may come again as received
  // (a `late` result); numbers never sent, and any other repeat, are skipped.
  std::vector<PacketResult> on_feedback(const rtcp::TransportLayerCc& feedback);

  // in_flight() counts the packets sent and not yet reported.
  std::size_t in_flight() const { return in_flight_; }

 private:
  enum class Report : std::uint8_t { None, Lost, Received };
  struct Sent {
    std::size_t size;
    base::Instant send_time;
    Report report = Report::None;
    bool resent = false;
  };
  interceptor::SequenceUnwrapper unwrapper_;
  std::map<std::int64_t, Sent> sent_;  // by unwrapped sequence, at most kHistory entries
  std::size_t in_flight_ = 0;
  std::optional<std::int64_t> last_reference_;  // unwrapped 24-bit reference time
};

}  // namespace rtc::congestion
