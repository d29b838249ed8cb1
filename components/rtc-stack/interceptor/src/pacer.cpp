#include "rtc/interceptor/pacer.hpp"

#include <algorithm>

namespace rtc::interceptor {

Pacer::Pacer(PacerConfig config) : config_(config), rate_bps_(std::max(config.initial_bps, config.min_bps)) {}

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
    if (target->bps > 0) rate_bps_ = std::max(target->bps * config_.headroom, config_.min_bps);
  }
}

base::Status Pacer::handle_timeout(base::Instant now) {
  release(now);
  return {};
}

std::optional<base::Instant> Pacer::poll_timeout() const {
  if (queue_.empty()) return std::nullopt;
  return next_send_;
}

void Pacer::release(base::Instant now) {
  while (!queue_.empty()) {
    if (next_send_ && *next_send_ > now) return;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    const auto size = static_cast<double>(as_rtp(m)->marshal_size());
    const auto gap = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(size * 8.0 / rate_bps_));
    // With a backlog the schedule runs on from where it was: a late timer sends what fell due.
    const base::Instant from = next_send_ ? std::max(*next_send_, now - config_.max_backlog_catch_up) : now;
    next_send_ = from + gap;
    m.now = now;  // the send time that the estimator below records
    write_out_.push_back(std::move(m));
  }
}

}  // namespace rtc::interceptor
