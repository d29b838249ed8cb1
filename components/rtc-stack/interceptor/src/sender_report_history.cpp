/*
 * Remembers when the last kDepth sender reports of each SSRC left, and derives a round trip time
 * from a reception block that echoes one of them. A result of 0 means no measurement.
 */
#include "rtc/interceptor/sender_report_history.hpp"

#include <chrono>

namespace rtc::interceptor {

void SenderReportHistory::on_sent(std::uint32_t ssrc, std::uint32_t compact_ntp, base::Instant sent_at) {
  auto& entries = by_ssrc_[ssrc];
  entries.push_back(Entry{compact_ntp, sent_at});
  if (entries.size() > kDepth) entries.pop_front();
}

void SenderReportHistory::on_sent(const std::vector<rtcp::Packet>& compound, base::Instant sent_at) {
  for (const auto& packet : compound) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      on_sent(sr->ssrc, rtcp::compact_ntp(sr->ntp_time), sent_at);
    }
  }
}

double SenderReportHistory::round_trip_time(const rtcp::ReceptionReport& block, base::Instant now) const {
  if (block.last_sender_report == 0) return 0;
  auto it = by_ssrc_.find(block.ssrc);
  if (it == by_ssrc_.end()) return 0;
  for (const auto& e : it->second) {
    if (e.compact_ntp != block.last_sender_report) continue;
    const double elapsed = std::chrono::duration<double>(now - e.sent_at).count();
    const double delay = static_cast<double>(block.delay) / 65536.0;
    // The time the receiver held the report is not travel time. Sent at 5 s, echoed at 5.6 s with
    // a delay of 32768 (0.5 s), it gives 0.1 s.
    return delay < elapsed ? elapsed - delay : 0;
  }
  return 0;
}

}  // namespace rtc::interceptor
