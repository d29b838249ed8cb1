#include "rtc/congestion/gcc.hpp"

#include <algorithm>

namespace rtc::congestion {
namespace {

// A standing queue above this is drained on a decrease and checked afterwards (see DelayCheck): the
// check takes the delay's floor over the packets sent from kDrainSettle after the last decrease on,
// and judges once packets sent kDrainCheck after it have arrived.
constexpr std::int64_t kStandingQueueUs = 30'000;
constexpr auto kDrainSettle = std::chrono::milliseconds(500);
constexpr auto kDrainCheck = std::chrono::milliseconds(1000);
constexpr std::int64_t kMinDrainFallUs = 10'000;
constexpr std::int64_t kExpectedDrainFallUs = 50'000;
constexpr std::int64_t kStartupQueueUs = 60'000;
constexpr auto kForeignQueueHold = std::chrono::seconds(3);
// Loss above this in the last loss interval is the path refusing the rate (a cap's queue
// overflowing, a hole that drops large packets), not the random loss of a lossy link.
constexpr double kHeavyLoss = 0.20;
constexpr auto kOutageSilence = std::chrono::milliseconds(500);
// Headroom (GccFigures::headroom): no decrease for kHeadroomQuiet, the last loss interval's loss
// below kHeadroomLoss, and the acknowledged rate over the last second at most kHeadroomShare of the
// target. An increase stops at 1.5 times the acknowledged rate, so a target that only the sender's
// own rate holds stays at two thirds or less; one the path set (a decrease to 0.9 times the
// acknowledged rate) lies above.
constexpr auto kHeadroomQuiet = std::chrono::seconds(10);
constexpr double kHeadroomLoss = 0.02;
constexpr double kHeadroomShare = 0.7;

}  // namespace
Gcc::Gcc(GccConfig config)
    : config_(config),
      aimd_(config.initial_bps, config.min_bps, config.max_bps),
      loss_(config.initial_bps, config.min_bps),
      target_bps_(std::clamp(config.initial_bps, config.min_bps, config.max_bps)) {}

void Gcc::on_feedback(base::Instant now, std::span<const PacketResult> results) {
  if (results.empty()) return;
  note_outage(now, results);
  last_feedback_ = now;
  FeedbackTally tally;
  // Groups are formed in send order; feedback lists packets in sequence order, which is send order.
  for (const auto& r : results) take_result(r, tally);
  if (tally.newest_acked_send && now >= *tally.newest_acked_send) {
    figures_.rtt = now - *tally.newest_acked_send;
  }
  loss_.add(tally.counted, tally.lost);
  loss_.found(tally.found);
  have_feedback_ = true;
  const double before = aimd_.estimate_bps();
  const auto decreased_before = aimd_.last_decrease();
  aimd_.update(delay_usage(now, decreased_before.has_value()), acknowledged_.bitrate(), now,
               figures_.rtt.value_or(rtt_), std::chrono::microseconds(queue_delay_us_));
  if (aimd_.last_decrease() != decreased_before) on_decrease(now, before);
  check_delay(now, tally.newest_arrival);
  // The loss bound moves from the rate the path is meant to carry, not from a drain's dip.
  loss_.update(now, aimd_.rate_without_drain_bps(), acknowledged_.bitrate());
  recompute_target();
  figures_.headroom = has_headroom(now);
}

bool Gcc::has_headroom(base::Instant now) const {
  const auto acknowledged = acknowledged_long_.bitrate();
  const auto decrease = aimd_.last_decrease();
  return acknowledged && *acknowledged <= kHeadroomShare * target_bps_ && figures_.usage == BandwidthUsage::Normal &&
         !aimd_.draining() && (!decrease || now - *decrease >= kHeadroomQuiet) && loss_.loss_fraction() < kHeadroomLoss;
}

void Gcc::note_outage(base::Instant now, std::span<const PacketResult> results) {
  if (!last_feedback_ || now - *last_feedback_ < kOutageSilence) return;
  for (const auto& r : results) {
    if (!r.late && r.arrival_us) {
      outage_until_ = r.send_time;
      return;
    }
  }
}

void Gcc::take_result(const PacketResult& r, FeedbackTally& tally) {
  if (r.late) {
    // Counted lost before, arrived after all: its bytes arrived, and unless it came as a resend
    // the loss was none. Its timing belongs to an older group, so the delay filters do not see it.
    acknowledged_.add(*r.arrival_us, r.size);
    acknowledged_long_.add(*r.arrival_us, r.size);
    if (!r.resend) ++tally.found;
    return;
  }
  if (!r.arrival_us) {
    if (outage_until_ && r.send_time < *outage_until_) return;  // lost with the link
    ++tally.counted;
    ++tally.lost;
    return;
  }
  ++tally.counted;
  // Arrived only as a resend: the path lost the first copy, which the loss-based control must see
  // even when the resend came before any feedback reported the loss. Its timing is the resend's.
  if (r.resend) ++tally.lost;
  acknowledged_.add(*r.arrival_us, r.size);
  acknowledged_long_.add(*r.arrival_us, r.size);
  const std::int64_t one_way =
      *r.arrival_us - std::chrono::duration_cast<std::chrono::microseconds>(r.send_time.time_since_epoch()).count();
  track_one_way(*r.arrival_us, one_way);
  if (!tally.newest_acked_send || r.send_time >= *tally.newest_acked_send) {
    queue_delay_us_ = one_way - one_way_min_.front().second;
  }
  if (check_) note_for_check(r.send_time, one_way);
  tally.newest_arrival = std::max(tally.newest_arrival, *r.arrival_us);
  if (!tally.newest_acked_send || r.send_time > *tally.newest_acked_send) tally.newest_acked_send = r.send_time;
  if (auto delta = inter_arrival_.add(r)) {
    const double trend = trendline_.update(delta->send_delta_ms, delta->arrival_delta_ms, delta->arrival_time_ms);
    detector_.detect(trend, delta->send_delta_ms, delta->arrival_time_ms);
  }
}

void Gcc::track_one_way(std::int64_t arrival_us, std::int64_t one_way) {
  // Monotonic queue: the front is the smallest one-way delay of the window.
  while (!one_way_min_.empty() && one_way_min_.back().second >= one_way) one_way_min_.pop_back();
  one_way_min_.emplace_back(arrival_us, one_way);
  while (one_way_min_.front().first < arrival_us - kMinWindowUs) one_way_min_.pop_front();
}

void Gcc::note_for_check(base::Instant send_time, std::int64_t one_way) {
  // By send time: the queue's peak among packets sent before the decrease took effect, then the
  // floor among those sent after; the check is due once one sent after kDrainCheck is in.
  if (send_time < check_->started + kDrainSettle) {
    check_->queue_us = std::max(check_->queue_us, one_way - one_way_min_.front().second);
  } else {
    check_->floor_us = std::min(check_->floor_us.value_or(one_way), one_way);
  }
  if (send_time >= check_->started + kDrainCheck) check_->due = true;
}

BandwidthUsage Gcc::delay_usage(base::Instant now, bool decreased_before) const {
  // Until the first decrease the rate is still being found: a standing queue there is the start-up
  // overshoot, drained at once rather than when the trend filter has seen enough groups.
  BandwidthUsage usage = detector_.state();
  if (!decreased_before && queue_delay_us_ > kStartupQueueUs) usage = BandwidthUsage::Overusing;
  // Just after a decrease was taken back, the queue the delay shows is another flow's: backing off
  // from it again would only hand that flow the link. Loss still lowers the target meanwhile.
  if (foreign_queue_until_ && now < *foreign_queue_until_ && usage == BandwidthUsage::Overusing) {
    usage = BandwidthUsage::Normal;
  }
  return usage;
}

void Gcc::on_decrease(base::Instant now, double before) {
  if (check_) {
    // Decreased again while looking: look again later, to undo all of them if it comes to that.
    check_->started = now;
    check_->floor_us.reset();
    check_->due = false;
  } else if (queue_delay_us_ > kStandingQueueUs) {
    // An undo goes back no higher than what the path carried then.
    check_ = DelayCheck{now, std::min(before, acknowledged_.bitrate().value_or(before)), queue_delay_us_, std::nullopt,
                        false};
  }
}

void Gcc::check_delay(base::Instant now, std::int64_t newest_arrival_us) {
  if (!check_ || !check_->due || !check_->floor_us || one_way_min_.empty()) return;
  // A queue being drained shrinks steadily: even the shallowest decrease (to beta, a tenth below
  // the path's rate) takes a tenth of a second of queue per second, and a deeper one empties it. A
  // longer route or another flow's queue does not shrink.
  const std::int64_t left = *check_->floor_us - one_way_min_.front().second;
  const std::int64_t fell = check_->queue_us - left;
  if (fell < std::clamp<std::int64_t>(check_->queue_us / 2, kMinDrainFallUs, kExpectedDrainFallUs)) {
    // The rate came down, the delay did not: no queue of this sender's. Back to where it was, and
    // the delay as it is now is the path's.
    aimd_.undo_decrease(check_->restore_bps, now + kForeignQueueHold);
    foreign_queue_until_ = now + kForeignQueueHold;
    // Loss in the meantime still counts, but from the rate taken back to, not from the dip.
    loss_.raise_to(check_->restore_bps * (1 - 0.5 * loss_.loss_fraction()));
    one_way_min_.clear();
    one_way_min_.emplace_back(newest_arrival_us, *check_->floor_us);
    queue_delay_us_ = 0;
    check_.reset();
  } else if (aimd_.draining()) {
    // It falls, and the drain goes on: look again over the next stretch.
    check_->started = now;
    check_->queue_us = left;
    check_->floor_us.reset();
    check_->due = false;
  } else {
    check_.reset();
  }
}

void Gcc::on_timeout(base::Instant now) {
  // Without feedback nothing is learned; the target holds until feedback resumes. Headroom does
  // not: a silence as long as an outage may be the link down, and the first key frame as it comes
  // back must not go out as a burst before any feedback has shown how it carries. Only a verdict on
  // new feedback gives it back.
  if (last_feedback_ && now - *last_feedback_ >= kOutageSilence) figures_.headroom = false;
  recompute_target();
}

std::optional<base::Instant> Gcc::poll_timeout() const {
  if (!figures_.headroom || !last_feedback_) return std::nullopt;
  return *last_feedback_ + kOutageSilence;
}

void Gcc::recompute_target() {
  if (have_feedback_) {
    target_bps_ = std::min(aimd_.estimate_bps(), loss_.bound_bps());
    figures_.delay_based_bps = aimd_.estimate_bps();
    figures_.loss_based_bps = loss_.bound_bps();
  }
  target_bps_ = std::clamp(target_bps_, config_.min_bps, config_.max_bps);
  figures_.loss_fraction = loss_.loss_fraction();
  figures_.delay_trend = trendline_.modified_trend();
  figures_.acknowledged_bps = acknowledged_.bitrate();
  figures_.usage = detector_.state();
  figures_.path_limited = have_feedback_ && (aimd_.estimate_bps() <= loss_.bound_bps()
                                                 ? aimd_.last_decrease().has_value()
                                                 : loss_.loss_fraction() > kHeavyLoss);
}

}  // namespace rtc::congestion
