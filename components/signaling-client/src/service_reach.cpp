#include "service_reach.hpp"

#include <algorithm>

namespace node {

namespace {

// "10 s", or "600 ms" for a bound that is no whole number of seconds.
std::string duration_text(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void ServiceReach::link_up(base::Instant now) {
  link_up_ = true;
  attempt_error_.reset();
  http_ok_.reset();
  heard_at_ = now;
  publish(now);
}

void ServiceReach::link_down(base::Instant now, bool silent) {
  link_up_ = false;
  http_ok_.reset();
  // A silent link was last heard from a bound ago; any other end (a close, an error) came from
  // something that answered.
  const base::Instant heard = silent ? now - silence_bound_ : now;
  heard_at_ = heard_at_ ? std::max(*heard_at_, heard) : heard;
  publish(now);
}

void ServiceReach::attempt_failed(base::Instant now, std::string reason) {
  attempt_error_ = std::move(reason);
  publish(now);
}

void ServiceReach::http_exchanged(base::Instant now, bool answered) {
  http_ok_ = answered;
  if (answered) heard_at_ = now;
  publish(now);
}

void ServiceReach::publish(base::Instant now) {
  ServiceStatus next = published_;
  if (link_up_ || http_ok_ == true) {
    failing_since_.reset();
    next = ServiceStatus{};
  } else if (published_.reachable) {
    std::optional<std::string> reason;
    if (attempt_error_ && http_ok_ == false) {
      if (!failing_since_) failing_since_ = now;
      if (now - *failing_since_ >= kUnreachableAfter) reason = *attempt_error_;
    }
    if (!reason && silence_bound_.count() > 0 && heard_at_ && now - *heard_at_ >= silence_bound_) {
      reason = "nothing heard from it for " + duration_text(silence_bound_);
    }
    if (reason) next = ServiceStatus{false, "cannot reach the signaling service at " + base_url_ + ": " + *reason};
  }
  if (next == published_) return;
  published_ = std::move(next);
  ++version_;
}

}  // namespace node
