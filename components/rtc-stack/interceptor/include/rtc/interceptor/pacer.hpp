// A leaky-bucket pacer: outbound RTP leaves at the pacing rate, RTCP passes at once. A timer that
// fires late while packets wait loses no sending time: what was due leaves together. Resends (marked
// by the NACK responder) wait only behind other resends, not behind a key frame's backlog.
#pragma once

#include "rtc/interceptor/chain.hpp"

namespace rtc::interceptor {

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
};

class Pacer final : public Interceptor {
 public:
  explicit Pacer(PacerConfig config = {});
  static Factory factory(PacerConfig config = {});

  base::Status handle_write(Message message) override;
  void handle_event(base::Instant now, const Event& event) override;
  base::Status handle_timeout(base::Instant now) override;
  std::optional<base::Instant> poll_timeout() const override;

  double rate_bps() const { return rate_bps_; }
  std::size_t queued() const { return queue_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void release(base::Instant now);

  PacerConfig config_;
  double rate_bps_;
  std::deque<Message> queue_;
  std::optional<base::Instant> next_send_;
  std::uint64_t dropped_ = 0;
};

}  // namespace rtc::interceptor
