/*
 * Plays both the sender and the receiver of a bulk transfer. send() fills the window,
 * on_delivery() answers arriving data with an acknowledgement and passes an arriving
 * acknowledgement to on_ack(), which adjusts the window and calls send() again. The map of
 * outstanding sequences decides how much may be sent; a packet leaves it when acknowledged, when
 * given up as lost, or at a timeout.
 */
#include "netsim/tcp_like_flow.hpp"

#include <algorithm>

namespace netsim {
namespace {

constexpr std::uint64_t kReorderAllowance = 3;  // later packets acknowledged before a gap counts as loss

base::Bytes encode_sequence(std::uint64_t sequence, std::size_t size) {
  base::Bytes out(std::max<std::size_t>(size, 8), 0);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return out;
}

std::uint64_t decode_sequence(const base::Bytes& data) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < data.size(); ++i) v = v << 8 | data[i];
  return v;
}

}  // namespace

TcpLikeFlow::TcpLikeFlow(TcpLikeConfig config) : config_(config), window_(config.initial_window) {}

void TcpLikeFlow::send(base::Instant now, Link& forward) {
  if (!last_progress_) last_progress_ = now;
  // Packets that the link drops still count as outstanding, so the loop ends. A fractional window
  // rounds up: 10.1 allows 11 packets.
  while (static_cast<double>(outstanding_.size()) < std::max(1.0, window_)) {
    const std::uint64_t sequence = next_sequence_++;
    outstanding_[sequence] = now;
    ++stats_.sent;
    forward.send(now, encode_sequence(sequence, config_.packet_bytes), config_.data_tag);
  }
}

void TcpLikeFlow::on_delivery(base::Instant now, const Delivery& delivery, Link& forward, Link& backward) {
  if (delivery.tag == config_.data_tag) {
    stats_.delivered_bytes += delivery.data.size();
    backward.send(now, encode_sequence(decode_sequence(delivery.data), 40), config_.ack_tag);
  } else if (delivery.tag == config_.ack_tag) {
    on_ack(now, decode_sequence(delivery.data), forward);
  }
}

void TcpLikeFlow::on_ack(base::Instant now, std::uint64_t sequence, Link& forward) {
  if (outstanding_.erase(sequence) == 0) return;  // already given up as lost
  last_progress_ = now;
  bool lost = false;
  std::uint64_t newest_lost = 0;
  // An acknowledgement of 5 gives up 0 to 2 and leaves 3 and 4, which may only be late.
  while (!outstanding_.empty() && outstanding_.begin()->first + kReorderAllowance <= sequence) {
    newest_lost = outstanding_.begin()->first;
    outstanding_.erase(outstanding_.begin());
    lost = true;
  }
  if (lost && (!recovery_until_ || newest_lost > *recovery_until_)) {
    // One halving per window of data, as fast recovery does.
    window_ = std::max(window_ / 2, 2.0);
    slow_start_threshold_ = window_;
    // Losses up to the newest packet sent so far belong to this halving: if that is 19, losing 12
    // later does not halve again.
    recovery_until_ = next_sequence_ - 1;
    ++stats_.loss_events;
  } else if (window_ < slow_start_threshold_) {
    window_ += 1;
  } else {
    // Over a window of acknowledgements this adds about one packet per round trip, whereas the
    // branch above doubles the window.
    window_ += 1 / window_;
  }
  if (recovery_until_ && sequence >= *recovery_until_) recovery_until_.reset();
  send(now, forward);
}

std::optional<base::Instant> TcpLikeFlow::next_timeout() const {
  if (outstanding_.empty() || !last_progress_) return std::nullopt;
  return *last_progress_ + config_.idle_timeout;
}

void TcpLikeFlow::handle_timeout(base::Instant now, Link& forward) {
  auto due = next_timeout();
  if (!due || now < *due) return;
  // Nothing came back for a while: start again from one packet, as a retransmission timeout does.
  slow_start_threshold_ = std::max(window_ / 2, 2.0);
  window_ = 1;
  // on_ack() then ignores late acknowledgements of these packets, as their sequences are no longer
  // in the map.
  outstanding_.clear();
  recovery_until_.reset();
  ++stats_.timeouts;
  // Restarts the idle period; otherwise the next call would time out again at once.
  last_progress_ = now;
  send(now, forward);
}

}  // namespace netsim
