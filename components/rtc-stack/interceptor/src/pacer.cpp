#include "rtc/interceptor/pacer.hpp"

#include <algorithm>

namespace rtc::interceptor {

namespace {

std::uint64_t rtp_size(const Message& m) { return as_rtp(m)->marshal_size(); }

}  // namespace

Pacer::Pacer(PacerConfig config)
    : config_(std::move(config)),
      rate_bps_(std::max(config_.initial_bps, config_.min_bps)),
      target_bps_(config_.initial_bps) {
  if (config_.credit) credit_bits_ = target_bps_ * std::chrono::duration<double>(*config_.credit).count();
  publish();
}

void Pacer::earn(base::Instant now) {
  if (!config_.credit) return;
  if (earned_at_ && now > *earned_at_) {
    const double most = target_bps_ * std::chrono::duration<double>(*config_.credit).count();
    credit_bits_ = std::min(most, credit_bits_ + target_bps_ * std::chrono::duration<double>(now - *earned_at_).count());
  }
  if (!earned_at_ || now > *earned_at_) earned_at_ = now;
}

bool Pacer::spent() const { return config_.credit && !headroom_ && credit_bits_ <= 0; }

bool Pacer::held_to_target() const { return spent() && path_limited_; }

double Pacer::rate_in_force() const {
  return spent() ? std::max(kSpentMargin * target_bps_, config_.min_bps) : rate_bps_;
}

Factory Pacer::factory(PacerConfig config) {
  return factory_of<Pacer>(config);
}

base::Status Pacer::handle_write(Message message) {
  if (!as_rtp(message)) {
    write_out_.push_back(std::move(message));
    return {};
  }
  const base::Instant now = message.now;
  if (queue_.size() >= config_.queue_limit) {
    ++dropped_;
    return {};
  }
  queued_bytes_ += rtp_size(message);
  if (queue_.empty() && next_send_) {
    // An idle pacer keeps no credit beyond max_catch_up, so a burst after silence is still paced.
    next_send_ = std::max(*next_send_, now - config_.max_catch_up);
  }
  if (has_attribute(message.attributes, kRetransmissionAttribute)) {
    // A resend goes ahead of what waits, behind the resends already waiting.
    auto after = std::find_if(queue_.begin(), queue_.end(),
                              [](const Message& m) { return !has_attribute(m.attributes, kRetransmissionAttribute); });
    queue_.insert(after, std::move(message));
  } else {
    queue_.push_back(std::move(message));
  }
  release(now);
  return {};
}

void Pacer::handle_event(base::Instant /*now*/, const Event& event) {
  if (const auto* target = std::get_if<TargetBitrateChanged>(&event)) {
    if (target->bps > 0) {
      rate_bps_ = std::max(target->bps * config_.headroom, config_.min_bps);
      target_bps_ = target->bps;
    }
    headroom_ = target->headroom;
    path_limited_ = target->path_limited;
    publish();
  }
}

base::Status Pacer::handle_timeout(base::Instant now) {
  release(now);
  return {};
}

std::optional<base::Instant> Pacer::poll_timeout() const {
  if (queue_.empty()) return std::nullopt;
  if (!config_.max_queue_time || held_to_target()) return next_send_;
  const base::Instant deadline = queue_.front().now + *config_.max_queue_time;
  return next_send_ ? std::min(*next_send_, deadline) : deadline;
}

double Pacer::rate_within(base::Duration bound, base::Instant now) const {
  // The newest packet's deadline leaves the least time per byte queued ahead of it.
  const base::Duration left = std::max<base::Duration>(queue_.back().now + bound - now, std::chrono::milliseconds(1));
  return static_cast<double>(queued_bytes_) * 8.0 / std::chrono::duration<double>(left).count();
}

double Pacer::sending_rate(base::Instant now) const {
  double rate = rate_in_force();
  if (queue_.empty() || held_to_target()) return rate;
  if (config_.max_queue_time) rate = std::max(rate, rate_within(*config_.max_queue_time, now));
  if (config_.burst && headroom_) {
    rate = std::max(rate, std::min(config_.burst->factor * rate_bps_, rate_within(config_.burst->window, now)));
  }
  return rate;
}

bool Pacer::overdue(const Message& m, base::Instant now) const {
  return config_.max_queue_time && !held_to_target() && m.now + *config_.max_queue_time <= now;
}

void Pacer::release(base::Instant now) {
  earn(now);
  while (!queue_.empty()) {
    // A packet at its bound leaves whatever the schedule says (a resend put ahead of others).
    if (next_send_ && *next_send_ > now && !overdue(queue_.front(), now)) break;
    const double rate = sending_rate(now);
    Message m = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t size = rtp_size(m);
    queued_bytes_ -= size;
    if (config_.credit && !headroom_) credit_bits_ -= static_cast<double>(size) * 8.0;
    const auto gap =
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(static_cast<double>(size) * 8.0 / rate));
    // With a backlog the schedule runs on from where it was: a late timer sends what fell due. A
    // packet that leaves ahead of it, at its bound, does not push it on: else a backlog past the bound
    // (a source above a spent credit's rate) would put the schedule further out with every packet,
    // and a resend would wait behind it until it is asked for again.
    if (!next_send_ || *next_send_ <= now) {
      const base::Instant from = next_send_ ? std::max(*next_send_, now - config_.max_backlog_catch_up) : now;
      next_send_ = from + gap;
    }
    m.now = now;  // the send time that the estimator below records
    write_out_.push_back(std::move(m));
  }
  publish();
}

void Pacer::publish() {
  if (!config_.gauge) return;
  config_.gauge->queued_bytes.store(queued_bytes_);
  config_.gauge->queued_packets.store(static_cast<std::uint32_t>(queue_.size()));
  config_.gauge->rate_bps.store(rate_in_force());
}

}  // namespace rtc::interceptor
