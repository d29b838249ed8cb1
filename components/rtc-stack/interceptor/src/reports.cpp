/*
 * Counts the RTP that passes through and turns the counts into RTCP: receiver reports from what
 * arrives, sender reports from what leaves. Both stages forward each message unchanged and keep
 * their state per bound SSRC; packets of unbound streams pass uncounted. The first counted packet
 * arms next_tick_, and from then on handle_timeout queues at most one compound per tick in
 * write_out_. The receiver side also notes arriving sender reports, so that its blocks can echo
 * them.
 */
#include "rtc/interceptor/reports.hpp"

#include <algorithm>
#include <cmath>

#include "base/random.hpp"

namespace rtc::interceptor {
namespace {

// Ticks of a clock rate in a duration, without overflow for durations of years.
std::int64_t to_ticks(base::Duration d, std::uint32_t rate) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Whole seconds and the remainder are scaled apart: 1.5 s at 90000 gives 90000 + 45000 = 135000
  // ticks.
  return us / 1000000 * rate + (us % 1000000) * rate / 1000000;
}

}  // namespace

ReceiverReportGenerator::ReceiverReportGenerator(ReceiverReportConfig config)
    : config_(config), sender_ssrc_(config.sender_ssrc.value_or(base::random_u32())) {}

Factory ReceiverReportGenerator::factory(ReceiverReportConfig config) {
  return factory_of<ReceiverReportGenerator>(config);
}

void ReceiverReportGenerator::bind_remote_stream(const StreamInfo& info) {
  Stream s;
  // A clock rate of 0 would make to_ticks return 0 for every duration, and arrival times would
  // stand still in the jitter sum.
  s.clock_rate = info.clock_rate > 0 ? info.clock_rate : 90000;
  streams_[info.ssrc] = s;
}

void ReceiverReportGenerator::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

base::Status ReceiverReportGenerator::handle_read(Message message) {
  const base::Instant now = message.now;
  if (!epoch_) epoch_ = now;
  if (const auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) count_packet(it->second, *p, now);
  } else if (const auto* compound = as_rtcp(message)) {
    for (const auto& packet : *compound) {
      const auto* sr = std::get_if<rtcp::SenderReport>(&packet);
      if (!sr) continue;
      auto it = streams_.find(sr->ssrc);
      if (it == streams_.end()) continue;
      it->second.last_sr = rtcp::compact_ntp(sr->ntp_time);
      it->second.last_sr_at = now;
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

void ReceiverReportGenerator::count_packet(Stream& s, const rtp::Packet& p, base::Instant now) {
  const std::int64_t u = s.unwrapper.unwrap(p.header.sequence_number);
  if (!s.started) {
    s.started = true;
    s.base_seq = u;
    // One below the first number, so that the first packet advances the sequence like any other
    // and expected becomes 1.
    s.max_seq = u - 1;
  }
  if (!next_tick_) next_tick_ = now + config_.interval;
  // A NACK resend comes on the same SSRC with the same number: a copy of a packet that arrived
  // already is not counted again (the cumulative loss would turn negative), and one older than
  // the window of remembered numbers is not counted either.
  const bool advances = u > s.max_seq;
  if (!advances && (s.max_seq - u >= static_cast<std::int64_t>(kSeenWindow) || s.seen(u))) return;
  s.mark_seen(u);
  ++s.received;
  // A late first copy counts as received, which lowers the loss, but leaves max_seq and the jitter
  // alone.
  if (!advances) return;
  s.max_seq = u;
  // RFC 3550 appendix A.8: J += (|D| - J) / 16 with D the change in relative transit time,
  // taken over packets that advance the sequence: a resend's transit includes a round trip and
  // the wait for the NACK, which is no jitter of the path.
  const auto arrival = static_cast<std::uint32_t>(to_ticks(now - *epoch_, s.clock_rate));
  const std::uint32_t transit = arrival - p.header.timestamp;
  if (s.have_transit) {
    // The unsigned difference read as signed survives a timestamp wrap. Arrivals 900 ticks apart
    // with timestamps 990 apart give |D| = 90, which lifts a jitter of 0 to 5.625.
    const double d = std::abs(static_cast<double>(static_cast<std::int32_t>(transit - s.last_transit)));
    s.jitter += (d - s.jitter) / 16.0;
  }
  s.have_transit = true;
  s.last_transit = transit;
}

// Call it once per interval: it moves expected_prior and received_prior on, and the next
// fraction_lost counts from there. With packets 0 to 70 expected and two of them lost, a first
// report has expected 71, received 69, total_lost 2 and fraction_lost 512 / 71 = 7.
rtcp::ReceptionReport ReceiverReportGenerator::report(std::uint32_t ssrc, Stream& s, base::Instant now) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  const std::int64_t expected = s.max_seq - s.base_seq + 1;
  const std::int64_t lost = expected - s.received;
  // The wire field is a signed 24-bit number. Loss can be negative: a packet from before base_seq
  // adds to received but not to expected.
  r.total_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  r.last_sequence_number = static_cast<std::uint32_t>(s.max_seq);
  const std::int64_t expected_interval = expected - s.expected_prior;
  const std::int64_t received_interval = s.received - s.received_prior;
  const std::int64_t lost_interval = expected_interval - received_interval;
  s.expected_prior = expected;
  s.received_prior = s.received;
  // Resends that repair an earlier interval can make lost_interval negative, and an interval
  // without new numbers has nothing to divide by; both report 0.
  r.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                        ? 0
                        : static_cast<std::uint8_t>(std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  r.jitter = static_cast<std::uint32_t>(s.jitter);
  if (s.last_sr_at) {
    r.last_sender_report = s.last_sr;
    r.delay = static_cast<std::uint32_t>(to_ticks(now - *s.last_sr_at, 65536));
  }
  return r;
}

base::Status ReceiverReportGenerator::handle_timeout(base::Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  // Counted from now rather than from the missed tick, so a late timer sends one report and not
  // several.
  next_tick_ = now + config_.interval;
  rtcp::ReceiverReport rr{sender_ssrc_, {}, {}};
  for (auto& [ssrc, s] : streams_) {
    if (s.started) rr.reports.push_back(report(ssrc, s, now));
  }
  // A report holds at most 31 blocks; more streams than that go into further reports.
  std::vector<rtcp::Packet> out;
  for (std::size_t i = 0; i < rr.reports.size(); i += 31) {
    rtcp::ReceiverReport part{sender_ssrc_, {}, {}};
    part.reports.assign(rr.reports.begin() + static_cast<std::ptrdiff_t>(i),
                        rr.reports.begin() + static_cast<std::ptrdiff_t>(std::min(i + 31, rr.reports.size())));
    out.emplace_back(std::move(part));
  }
  if (!out.empty()) write_out_.push_back(rtcp_message(now, std::move(out)));
  return {};
}

std::optional<base::Instant> ReceiverReportGenerator::poll_timeout() const { return next_tick_; }

// Seconds go in the upper 32 bits, the fraction in units of 2^-32 s below: 1.5 s gives 1 and
// 0x80000000. Zero is the epoch of base::Instant, so the result suits intervals, not dates.
std::uint64_t ntp_from_steady(base::Instant now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const auto seconds = static_cast<std::uint64_t>(us / 1000000);
  const auto fraction = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

SenderReportGenerator::SenderReportGenerator(SenderReportConfig config) : config_(std::move(config)) {
  // handle_timeout calls the clock without a check, so an empty one is replaced here.
  if (!config_.ntp_clock) config_.ntp_clock = ntp_from_steady;
}

Factory SenderReportGenerator::factory(SenderReportConfig config) {
  return factory_of<SenderReportGenerator>(config);
}

void SenderReportGenerator::bind_local_stream(const StreamInfo& info) {
  Stream s;
  s.clock_rate = info.clock_rate > 0 ? info.clock_rate : 90000;
  streams_[info.ssrc] = s;
}

void SenderReportGenerator::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

base::Status SenderReportGenerator::handle_write(Message message) {
  if (const auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      Stream& s = it->second;
      ++s.packets;
      s.octets += static_cast<std::uint32_t>(p->payload.size());
      s.last_rtp_time = p->header.timestamp;
      s.last_sent_at = message.now;
      if (!next_tick_) next_tick_ = message.now + config_.interval;
    }
  }
  write_out_.push_back(std::move(message));
  return {};
}

base::Status SenderReportGenerator::handle_timeout(base::Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  next_tick_ = now + config_.interval;
  std::vector<rtcp::Packet> out;
  for (const auto& [ssrc, s] : streams_) {
    if (!s.last_sent_at) continue;
    rtcp::SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_time = config_.ntp_clock(now);
    // Must name the same instant as ntp_time, so the last timestamp is carried forward to now:
    // 1000, sent one second ago at 90 kHz, becomes 91000.
    sr.rtp_time = s.last_rtp_time + static_cast<std::uint32_t>(to_ticks(now - *s.last_sent_at, s.clock_rate));
    sr.packet_count = s.packets;
    sr.octet_count = s.octets;
    out.emplace_back(std::move(sr));
  }
  if (!out.empty()) write_out_.push_back(rtcp_message(now, std::move(out)));
  return {};
}

std::optional<base::Instant> SenderReportGenerator::poll_timeout() const { return next_tick_; }

}  // namespace rtc::interceptor
