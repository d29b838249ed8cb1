// A competing bulk transfer for congestion scenarios: a loss-based, Reno-like flow (slow start, then
// one packet more per round trip, halved on loss, back to one packet after a silent second) that
// shares an emulated bottleneck with the traffic under test, as a download beside a session would.
//
// Sans-IO like Link: the owner hands it the two links and the time, routes the deliveries that carry
// its tags back to it, and calls handle_timeout() by next_timeout(). Lost data is not sent again:
// only the rate it takes from the bottleneck matters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "netsim/link.hpp"

namespace netsim {

struct TcpLikeConfig {
  std::size_t packet_bytes = 1200;
  std::uint64_t data_tag = 0x7C9000;  // tag of its data packets on the forward link
  std::uint64_t ack_tag = 0x7C9001;   // tag of its acknowledgements on the backward link
  double initial_window = 10;         // packets
  std::chrono::milliseconds idle_timeout{1000};
};

struct TcpLikeStats {
  std::uint64_t sent = 0;
  std::uint64_t delivered_bytes = 0;  // reached the receiver
  std::uint64_t loss_events = 0;      // window halvings
  std::uint64_t timeouts = 0;
};

class TcpLikeFlow {
 public:
  explicit TcpLikeFlow(TcpLikeConfig config = {});

  // send() puts as many packets on `forward` as the window allows.
  void send(base::Instant now, Link& forward);
  // on_delivery() takes a delivery with one of its tags: data reaching the receiver is acknowledged
  // on `backward`; an acknowledgement reaching the sender opens the window and sends more.
  void on_delivery(base::Instant now, const Delivery& delivery, Link& forward, Link& backward);
  bool owns(const Delivery& delivery) const {
    return delivery.tag == config_.data_tag || delivery.tag == config_.ack_tag;
  }

  std::optional<base::Instant> next_timeout() const;
  void handle_timeout(base::Instant now, Link& forward);

  double window() const { return window_; }
  const TcpLikeStats& stats() const { return stats_; }

 private:
  void on_ack(base::Instant now, std::uint64_t sequence, Link& forward);

  TcpLikeConfig config_;
  double window_;
  double slow_start_threshold_ = 1e9;
  std::uint64_t next_sequence_ = 0;
  std::map<std::uint64_t, base::Instant> outstanding_;  // sequence -> when sent
  std::optional<std::uint64_t> recovery_until_;         // no second halving until this one is acked
  std::optional<base::Instant> last_progress_;
  TcpLikeStats stats_;
};

}  // namespace netsim
