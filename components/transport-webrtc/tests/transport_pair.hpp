// Two real transports in one process over loopback UDP: a controller and a host, with the
// signaling done in memory (offer, answer, and every LocalCandidate handed to the other side).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport_webrtc/webrtc_transport.hpp"

namespace transport::testing {

// threads_named() counts this process's threads with that name (as the system keeps it).
int threads_named(const std::string& name);
// threads_left_named() is the count once threads that were joined have gone: a joined thread can
// still be listed for a moment after its join returned (the system drops it after waking the
// joiner), so it counts again for up to two seconds while any is listed.
int threads_left_named(const std::string& name);

class TransportPair {
 public:
  explicit TransportPair(TransportConfig controller_config = TransportConfig::loopback(),
                         TransportConfig host_config = TransportConfig::loopback());

  // negotiate() runs compose_offer, compose_answer and apply_answer; candidates flow in pump().
  void negotiate();
  // pump() takes every waiting event of both sides: LocalCandidate goes to the other side, the rest
  // is kept in the side's list.
  void pump();
  // wait_until() pumps until `done` holds or `limit` passes (the transports run on their own
  // threads; this only polls their event queues).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool both_ready() const;

  template <class T>
  static std::vector<T> of(const std::vector<node::TransportEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    }
    return out;
  }

  std::unique_ptr<WebRtcTransport> controller;
  std::unique_ptr<WebRtcTransport> host;
  std::vector<node::TransportEvent> controller_events;
  std::vector<node::TransportEvent> host_events;
  std::vector<std::string> candidate_errors;  // add_remote_candidate failures
  std::string offer;   // the last negotiation's
  std::string answer;
};

}  // namespace transport::testing
