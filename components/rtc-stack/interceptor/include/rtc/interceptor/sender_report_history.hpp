// The sender reports recently sent per local SSRC, and the round-trip time that a receiver report
// block about that SSRC yields (RFC 3550 section 6.4.1: RTT = A - LSR - DLSR).
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "base/clock.hpp"
#include "rtc/rtcp/packet.hpp"

namespace rtc::interceptor {

class SenderReportHistory {
 public:
  // Reports kept per SSRC; a newer one beyond this evicts the oldest.
  static constexpr std::size_t kDepth = 4;

  // on_sent() records a sender report: its compact NTP time (rtcp::compact_ntp) and when it left.
  void on_sent(std::uint32_t ssrc, std::uint32_t compact_ntp, base::Instant sent_at);
  // on_sent() records every sender report of an outbound compound.
  void on_sent(const std::vector<rtcp::Packet>& compound, base::Instant sent_at);

  // round_trip_time() is the round-trip time in seconds that a report block received at `now`
  // gives: 0 when its LSR is 0, when no kept report of its SSRC has that LSR, or when its DLSR is
  // not smaller than the time since that report (never negative).
  double round_trip_time(const rtcp::ReceptionReport& block, base::Instant now) const;

 private:
  struct Entry {
    std::uint32_t compact_ntp;
    base::Instant sent_at;
  };
  std::map<std::uint32_t, std::deque<Entry>> by_ssrc_;
};

}  // namespace rtc::interceptor
