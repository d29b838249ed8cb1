#include "rtc/congestion/gcc.hpp"

#include <algorithm>

namespace rtc::congestion {
namespace {

constexpr double kDrainSlackS = 0.03;
constexpr double kMinDrainShare = 0.5;
constexpr double kDrainTimeS = 0.5;

}  // namespace

Gcc::Gcc(GccConfig config)
    : config_(config),
      aimd_(config.initial_bps, config.min_bps, config.max_bps),
      loss_(config.initial_bps),
      target_bps_(std::clamp(config.initial_bps, config.min_bps, config.max_bps)) {}

void Gcc::on_feedback(base::Instant now, std::span<const PacketResult> results) {
  if (results.empty()) return;
  std::uint64_t lost = 0;
  std::uint64_t counted = 0;
  std::uint64_t found = 0;
  std::optional<base::Instant> newest_acked_send;
  // Groups are formed in send order; feedback lists packets in sequence order, which is send order.
  for (const auto& r : results) {
    if (r.late) {
      // Counted lost before, arrived after all: its bytes arrived, and unless it came as a resend
      // the loss was none. Its timing belongs to an older group, so the delay filters do not see it.
      acknowledged_.add(*r.arrival_us, r.size);
      if (!r.resend) ++found;
      continue;
    }
    ++counted;
    if (!r.arrival_us) {
      ++lost;
      continue;
    }
    acknowledged_.add(*r.arrival_us, r.size);
    const std::int64_t one_way =
        *r.arrival_us - std::chrono::duration_cast<std::chrono::microseconds>(r.send_time.time_since_epoch()).count();
    // Monotonic queue: the front is the smallest one-way delay of the window.
    while (!one_way_min_.empty() && one_way_min_.back().second >= one_way) one_way_min_.pop_back();
    one_way_min_.emplace_back(*r.arrival_us, one_way);
    while (one_way_min_.front().first < *r.arrival_us - kMinWindowUs) one_way_min_.pop_front();
    if (!newest_acked_send || r.send_time >= *newest_acked_send) {
      queue_delay_us_ = one_way - one_way_min_.front().second;
    }
    if (!newest_acked_send || r.send_time > *newest_acked_send) newest_acked_send = r.send_time;
    if (auto delta = inter_arrival_.add(r)) {
      const double trend = trendline_.update(delta->send_delta_ms, delta->arrival_delta_ms, delta->arrival_time_ms);
      detector_.detect(trend, delta->send_delta_ms, delta->arrival_time_ms);
    }
  }
  if (newest_acked_send && now >= *newest_acked_send) {
    figures_.rtt = now - *newest_acked_send;
  }
  loss_.add(counted, lost);
  loss_.found(found);
  have_feedback_ = true;
  aimd_.update(detector_.state(), acknowledged_.bitrate(), now, figures_.rtt.value_or(rtt_));
  loss_.update(now, target_bps_);
  recompute_target();
}

void Gcc::on_timeout(base::Instant /*now*/) {
  // Without feedback nothing is learned; the target holds until feedback resumes.
  recompute_target();
}

void Gcc::recompute_target() {
  if (have_feedback_) {
    target_bps_ = std::min(aimd_.estimate_bps(), loss_.bound_bps());
    figures_.delay_based_bps = aimd_.estimate_bps();
    figures_.loss_based_bps = loss_.bound_bps();
    const auto acked = acknowledged_.bitrate();
    if (acked) {
      // Queueing delay beyond a small allowance; sending that fraction below the acknowledged rate
      // empties the queue in about kDrainTimeS.
      const double queued_s = static_cast<double>(queue_delay_us_) / 1e6 - kDrainSlackS;
      if (queued_s > 0) target_bps_ = std::min(target_bps_, *acked * std::max(kMinDrainShare, 1 - queued_s / kDrainTimeS));
    }
  }
  target_bps_ = std::clamp(target_bps_, config_.min_bps, config_.max_bps);
  figures_.loss_fraction = loss_.loss_fraction();
  figures_.delay_trend = trendline_.modified_trend();
  figures_.acknowledged_bps = acknowledged_.bitrate();
  figures_.usage = detector_.state();
}

}  // namespace rtc::congestion
