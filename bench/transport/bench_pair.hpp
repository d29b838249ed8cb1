// What the transport benches share: two WebRtcTransports in this process that trade candidates, the
// statistics they print, and synthetic H.264 access units.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire_codec.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace transport_bench {

using Clock = std::chrono::steady_clock;
using transport::TransportConfig;
using transport::TransportRole;
using transport::WebRtcTransport;

// Returns the value of a successful Result and throws std::runtime_error, with `what` in front of
// the error's message, for a failed one. The value is moved out, so it also works for move-only
// types such as the unique_ptr from create().
template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(r).value();
}

struct Pair {
  explicit Pair(TransportConfig controller_config = TransportConfig::loopback(),
                TransportConfig host_config = TransportConfig::loopback())
      : controller(must(WebRtcTransport::create(TransportRole::Controller, controller_config), "controller")),
        host(must(WebRtcTransport::create(TransportRole::Host, host_config), "host")) {}
  std::unique_ptr<WebRtcTransport> controller;
  std::unique_ptr<WebRtcTransport> host;
  // pump() sets both flags and nothing here clears them, so a Pair is good for one connection: a
  // second try_connect() would find them already true.
  bool controller_ready = false;
  bool host_ready = false;
  Clock::time_point answered{};
  std::uint64_t host_message_bytes = 0;
  std::uint64_t host_messages = 0;

  // pump() moves candidates across and notes what the benchmark waits for.
  void pump() {
    while (auto e = controller->poll_event()) {
      if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) {
        host->add_remote_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index).ignore_error();  // counted by readiness
      }
      if (e->get_if<node::TransportEvent::ChannelsReady>()) controller_ready = true;
    }
    while (auto e = host->poll_event()) {
      if (auto* c = e->get_if<node::TransportEvent::LocalCandidate>()) {
        controller->add_remote_candidate(c->candidate, c->sdp_mid, c->sdp_mline_index).ignore_error();
      }
      if (e->get_if<node::TransportEvent::ChannelsReady>()) host_ready = true;
      if (auto* m = e->get_if<node::TransportEvent::Message>()) {
        // Every message counts here, but only chat bodies add to host_message_bytes, so the two
        // totals can cover different messages.
        ++host_messages;
        if (auto* chat = m->message.get_if<protocol::ControlMessage::Chat>()) host_message_bytes += chat->message.body.size();
      }
    }
  }

  // connect() negotiates and waits for ChannelsReady on both sides; false when they did not open
  // within `limit`.
  bool try_connect(std::chrono::seconds limit) {
    // The steps run in this order because each needs the text made by the one before. pump() first
    // runs after apply_answer(), so candidates cross only once both sides hold the other's
    // description.
    const std::string offer = must(controller->compose_offer(), "compose_offer");
    const std::string answer = must(host->compose_answer(offer), "compose_answer");
    answered = Clock::now();
    auto applied = controller->apply_answer(answer);
    if (!applied.ok()) throw std::runtime_error("apply_answer: " + applied.error().message);
    const auto end = Clock::now() + limit;
    while (!(controller_ready && host_ready)) {
      if (Clock::now() > end) return false;
      pump();
      std::this_thread::yield();
    }
    return true;
  }
  void connect() {
    if (!try_connect(std::chrono::seconds(20))) throw std::runtime_error("channels did not open");
  }
};

// Takes the upper middle value when the count is even: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and
// index 2 gives 3. `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Thirty values give 28.5, cut to index 28, the second largest. `v` must not be empty, as size() -
// 1 would wrap round.
inline double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
}

// `size` is the whole access unit, headers included: frame_of(false, 200, n) is 5 leading bytes
// and 195 of filler. A size below the headers still yields them in full, 5 bytes or 21 for a key
// frame.
inline base::Bytes frame_of(bool key, std::size_t size, std::uint64_t seed) {
  static constexpr std::uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
  base::Bytes au;
  au.reserve(size + sizeof kParameterSets + 5);
  if (key) au.assign(std::begin(kParameterSets), std::end(kParameterSets));
  for (std::uint8_t b : {0, 0, 0, 1}) au.push_back(b);
  au.push_back(key ? 0x65 : 0x41);
  // An xorshift state of zero would stay zero, so the lowest bit is forced on; seeds 2 and 3
  // therefore give the same filler.
  std::uint64_t x = seed | 1;
  while (au.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    au.push_back(static_cast<std::uint8_t>(1 + x % 255));  // no zero bytes, so no start codes inside
  }
  return au;
}

}  // namespace transport_bench
