// A leaky-bucket pacer: outbound RTP leaves at the pacing rate, RTCP passes at once. A timer that
// fires late while packets wait loses no sending time: what was due leaves together. Resends (marked
// by the NACK responder) wait only behind other resends, not behind a key frame's backlog. With a
// queue-time bound no packet waits longer than that bound: when the queue cannot leave at the pacing
// rate in time (a key frame larger than the rate carries in that time), the rate rises until it does.
// With a burst allowance, while the estimator reports headroom above its target, a queue that the
// pacing rate would spread wider than the burst window (a key frame) leaves within that window
// instead, at no more than a set multiple of the pacing rate.
//
// With a credit, a pacer without headroom sends no more than the target over time: the headroom
// above it lasts while the credit does, which sending below the target earns back (up to what the
// target carries in the credit's time). Once it is spent, packets leave at the target (and
// kSpentMargin, what headers and a resend add to a source that follows the target): a source that
// makes more (a preset's rate) does not go on above the estimate. Only a key frame the queue-time
// bound pushes out may still leave faster, unless the path set the target
// (TargetBitrateChanged::path_limited): then they leave at the target however long they wait, as sent
// faster they would only wait in the bottleneck's queue instead, and overflow it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "rtc/interceptor/chain.hpp"

namespace rtc::interceptor {

// PacerGauge: what waits in a pacer, published after every change for a reader on another thread (a
// media source that skips frames rather than queue them behind a link that cannot carry them).
struct PacerGauge {
  std::atomic<std::uint64_t> queued_bytes{0};  // RTP bytes waiting
  std::atomic<std::uint32_t> queued_packets{0};
  // The rate the target sets, before any rise for the queue-time bound: the target times the
  // headroom, or the target (with Pacer::kSpentMargin) once the credit is spent.
  std::atomic<double> rate_bps{0};
};

// PacerBurst: how fast a burst may leave while the path has headroom (TargetBitrateChanged::headroom).
struct PacerBurst {
  base::Duration window = std::chrono::milliseconds(33);
  double factor = 4.0;  // the most a burst leaves at, in multiples of the pacing rate
};

struct PacerConfig {
  double initial_bps = 4'000'000;
  std::size_t queue_limit = 4096;  // packets; one that arrives at a full queue is dropped
  // The pacing rate follows the estimator's target times this headroom, so that the encoder's
  // bursts drain quickly and the pacer never caps what the estimator allows.
  double headroom = 1.5;
  double min_bps = 100'000;  // floor of the pacing rate
  // Sending credit an idle pacer keeps: a packet that arrives after silence may leave at once, and
  // the next ones are paced from there, so a burst after silence is still spread out.
  base::Duration max_catch_up = std::chrono::milliseconds(5);
  // Credit a pacer with a backlog keeps when its timer fires late: everything that was due by then
  // leaves at once, so a coarse timer (one that fires only every 15.6 ms) does not lower the rate.
  // Only a stall longer than this (a suspended process) is not made up in one burst.
  base::Duration max_backlog_catch_up = std::chrono::milliseconds(250);
  // The longest a packet may wait (none: as long as the rate makes it).
  std::optional<base::Duration> max_queue_time = std::nullopt;
  // The burst allowance (none: a burst leaves at the pacing rate whatever the estimator says).
  std::optional<PacerBurst> burst = std::nullopt;
  // The credit above the target without headroom, in time at the target's rate (none: the headroom
  // lasts however long the queue does).
  std::optional<base::Duration> credit = std::nullopt;
  // Published figures (none: not published).
  std::shared_ptr<PacerGauge> gauge = nullptr;
};

class Pacer final : public Interceptor {
 public:
  static constexpr double kSpentMargin = 1.05;

  explicit Pacer(PacerConfig config = {});
  static Factory factory(PacerConfig config = {});

  base::Status handle_write(Message message) override;
  void handle_event(base::Instant now, const Event& event) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

  double rate_bps() const { return rate_bps_; }
  // rate_in_force() is the rate the target sets now: rate_bps(), or the target (with kSpentMargin)
  // once the credit is spent.
  double rate_in_force() const;
  std::size_t queued() const { return queue_.size(); }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void release(base::Instant now);
  // sending_rate() is the pacing rate, raised so that the newest queued packet leaves within the
  // queue-time bound of its arrival, and with headroom within the burst window (up to the burst's
  // multiple of the pacing rate).
  double sending_rate(base::Instant now) const;
  // rate_within() is the rate at which the whole queue leaves by `bound` after its newest packet came.
  double rate_within(base::Duration bound, base::Instant now) const;
  bool overdue(const Message& m, base::Instant now) const;
  void publish();
  // earn() adds the credit the target gives from the last call to `now`; spent() says whether it
  // is used up (without headroom), held_to_target() whether then the path set the target too.
  void earn(base::Instant now);
  bool spent() const;
  bool held_to_target() const;

  PacerConfig config_;
  double rate_bps_;
  double target_bps_;
  double credit_bits_ = 0;
  std::optional<base::Instant> earned_at_;
  bool headroom_ = false;  // the estimator's last word on headroom above its target
  bool path_limited_ = false;  // and on whether the path set the target
  std::deque<Message> queue_;  // each message's `now` is when it arrived
  std::uint64_t queued_bytes_ = 0;
  std::optional<base::Instant> next_send_;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc::interceptor
