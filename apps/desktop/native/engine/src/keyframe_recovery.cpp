/*
 * Turns frame arrivals, losses and link returns into one pending wish for a key frame, which
 * poll_request() grants once its time limits allow.
 */
#include "keyframe_recovery.hpp"

#include <algorithm>

namespace engine {

KeyframeRecovery::KeyframeRecovery(KeyframeRecoveryConfig config)
    : config_(config), keyframe_time_(config.initial_keyframe_time) {}

base::Duration KeyframeRecovery::overdue_after() const {
  // With a key frame time of 200 ms, twice that is 400 ms, raised to the 500 ms minimum by
  // default.
  return std::clamp<base::Duration>(keyframe_time_ * 2, config_.min_overdue, config_.max_overdue);
}

bool KeyframeRecovery::on_frame(base::Instant now, const node::ReceivedVideoFrame& frame) {
  // Must run before `last_frame_` is overwritten, as the silence is measured from the previous
  // arrival.
  if (last_frame_ && now - *last_frame_ >= config_.silence) {
    awaiting_since_.reset();
    request_in_silence_ = last_request_ && *last_request_ >= *last_frame_;
  }
  last_frame_ = now;
  // The new time is averaged with the old: 500 ms and a wait of 300 ms give 400 ms.
  if (!frame.data.empty() && frame.keyframe) {
    // Decodes on its own, whatever was lost before it.
    if (awaiting_since_) keyframe_time_ = (keyframe_time_ + (now - *awaiting_since_)) / 2;
    awaiting_since_.reset();
    wanted_ = false;
    return false;
  }
  if (frame.data.empty() || frame.lost_packets > 0 || !frame.frame_id) {
    wanted_ = true;
    return true;
  }
  return false;
}

void KeyframeRecovery::on_link_back(base::Instant now) {
  awaiting_since_.reset();
  request_in_silence_ = last_request_ && (!last_frame_ || *last_request_ >= *last_frame_);
  last_frame_ = now;
  wanted_ = true;
}

bool KeyframeRecovery::poll_request(base::Instant now) {
  if (!wanted_) return false;
  // A refusal leaves `wanted_` set, so a later poll can still grant the request.
  if (last_request_ && now - *last_request_ < config_.min_interval) return false;
  if (awaiting_since_ && now - *awaiting_since_ < overdue_after()) return false;
  wanted_ = false;
  copies_ = request_in_silence_ ? kStuckRequestCopies : 1;
  request_in_silence_ = false;
  last_request_ = now;
  awaiting_since_ = now;
  return true;
}

}  // namespace engine
