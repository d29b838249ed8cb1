// ServiceReach: whether the signaling service can be reached, from what the client's two ways to it
// (the WebSocket link and single HTTP requests) last found. Pure bookkeeping: each event carries its
// time, and the status it leads to can be read at once.
//
// The service counts as unreachable in two cases:
//   - it refuses: a connection attempt and the HTTP exchange after it have both failed, and that has
//     held for kUnreachableAfter (a service that restarts is back before anyone needs to hear of it;
//     a service that refuses WebSocket links but answers HTTP is not reported);
//   - it is silent: nothing has been heard from it, on a link or in an HTTP answer, for the link's
//     silence bound. A path that drops every packet refuses nothing: a link on it is found dead only
//     when its keep-alive goes unanswered (after that bound), and the attempts and requests that
//     follow each wait out their own time limits. Waiting for those to fail as well told the user 26-30
//     s into such an outage, when the path was often back already.
// Once reported unreachable, the report stands (with its first reason) until a link comes up or an
// HTTP request is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "session_runtime/signaling_client.hpp"

namespace node {

inline constexpr base::Duration kUnreachableAfter = std::chrono::seconds(2);

class ServiceReach {
 public:
  // `silence_bound` is the link's: nothing heard for that long is a dead path (0: not used).
  ServiceReach(std::string base_url, base::Duration silence_bound)
      : base_url_(std::move(base_url)), silence_bound_(silence_bound) {}

  // A link came up (the service is reachable), or went down: `silent` when it was dropped because
  // nothing was heard on it for the silence bound.
  void link_up(base::Instant now);
  void link_down(base::Instant now, bool silent);
  // A connection attempt failed, with the reason.
  void attempt_failed(base::Instant now, std::string reason);
  // An HTTP exchange (a send or a poll) got an answer, or did not.
  void http_exchanged(base::Instant now, bool answered);

  const ServiceStatus& status() const { return published_; }
  // version() goes up with every change of status().
  std::uint64_t version() const { return version_; }

 private:
  void publish(base::Instant now);

  std::string base_url_;
  base::Duration silence_bound_;
  bool link_up_ = false;
  std::optional<std::string> attempt_error_;    // the last failed attempt since a link was up
  std::optional<bool> http_ok_;                 // the last HTTP exchange since a link was up or down
  std::optional<base::Instant> failing_since_;  // both ways have refused since then
  std::optional<base::Instant> heard_at_;       // the service was last heard from then
  ServiceStatus published_;
  std::uint64_t version_ = 0;
};

}  // namespace node
