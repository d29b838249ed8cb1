// Test and benchmark harness: a sending chain and a receiving chain joined by two emulated links
// (forward for media, backward for feedback) on a virtual clock. Nothing sleeps: run_until()
// jumps from one due instant to the next.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netsim/link.hpp"
#include "netsim/tcp_like_flow.hpp"
#include "rtc/interceptor/chain.hpp"

namespace rtc::interceptor::testing {

inline StreamInfo video_stream(std::uint32_t ssrc, std::uint8_t twcc_id = 3) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = 102;
  info.mime_type = "video/H264";
  info.clock_rate = 90000;
  info.header_extensions = {{std::string(kTransportCcUri), twcc_id}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

inline base::Instant virtual_start() { return base::Instant{} + std::chrono::hours(1); }

class ChainPair {
 public:
  ChainPair(Chain sender, Chain receiver, netsim::LinkConfig forward, netsim::LinkConfig backward)
      : sender(std::move(sender)), receiver(std::move(receiver)), forward(forward), backward(backward) {}

  base::Instant now = virtual_start();
  Chain sender;
  Chain receiver;
  netsim::Link forward;
  netsim::Link backward;

  // Optional filters: return true to drop a datagram before it enters its link.
  std::function<bool(const base::Bytes&)> drop_forward;
  std::function<bool(const base::Bytes&)> drop_backward;
  // Optional media source: called when due; returns the next instant it wants to run.
  std::function<std::optional<base::Instant>(base::Instant)> source;
  std::optional<base::Instant> source_due;
  // Optional competing transfer over the same two links.
  netsim::TcpLikeFlow* competing = nullptr;
  // The sender's timers fire only on this grid (0: exactly when due), like a driver whose timer
  // has a coarse resolution (such as 15.6 ms).
  std::chrono::microseconds sender_timer_grid{0};
  // Optional hook for every datagram that reaches the receiver: its send and arrival time.
  std::function<void(const netsim::Delivery&)> on_forward_delivery;
  // The receiver refuses an RTP packet whose sequence number it had already, as SRTP's replay check
  // does before any interceptor sees it (runs stay below 65536 packets).
  bool receiver_refuses_repeats = false;

  std::vector<std::pair<base::Instant, rtp::Packet>> received_rtp;  // reached the receiver's application
  std::vector<std::pair<base::Instant, std::vector<rtcp::Packet>>> sender_rtcp_in;  // reached the sender
  std::vector<std::pair<base::Instant, std::vector<rtcp::Packet>>> sender_rtcp_out;  // left the sender
  std::vector<std::pair<base::Instant, base::Bytes>> sent_wire;  // every datagram the sender wrote
  std::vector<Event> sender_events;
  std::vector<base::Duration> forward_transit;  // send-to-arrival time of every delivered RTP packet
  std::vector<std::string> errors;  // chain and parse errors; tests expect none

  void send(rtp::Packet packet) {
    check(sender.write(Message{now, {}, Payload(std::move(packet)), {}}));
    pump();
  }

  void run_until(base::Instant end) {
    for (;;) {
      std::optional<base::Instant> next;
      auto take = [&](std::optional<base::Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      take(sender_due());
      take(receiver.poll_timeout());
      take(forward.next_arrival());
      take(backward.next_arrival());
      take(source_due);
      if (competing) take(competing->next_timeout());
      if (!next || *next > end) break;
      now = std::max(now, *next);
      step();
    }
    now = std::max(now, end);
  }

 private:
  std::vector<bool> seen_;  // RTP sequence numbers the receiver had, with receiver_refuses_repeats

  void check(const base::Status& s) {
    if (!s.ok()) errors.push_back(s.error().message);
  }

  std::optional<base::Instant> sender_due() const {
    auto t = sender.poll_timeout();
    if (!t || sender_timer_grid.count() == 0) return t;
    const auto grid = std::chrono::duration_cast<base::Duration>(sender_timer_grid);
    const auto since = t->time_since_epoch();
    return base::Instant{((since + grid - base::Duration{1}) / grid) * grid};
  }

  void step() {
    while (auto d = forward.poll(now)) {
      if (competing && competing->owns(*d)) {
        competing->on_delivery(now, *d, forward, backward);
        continue;
      }
      if (on_forward_delivery) on_forward_delivery(*d);
      if (!rtp::is_rtcp(d->data)) forward_transit.push_back(d->arrives_at - d->sent_at);
      if (receiver_refuses_repeats && repeated(d->data)) continue;
      deliver(receiver, d->data);
    }
    while (auto d = backward.poll(now)) {
      if (competing && competing->owns(*d)) {
        competing->on_delivery(now, *d, forward, backward);
        continue;
      }
      deliver(sender, d->data);
    }
    if (competing) competing->handle_timeout(now, forward);
    if (source && source_due && *source_due <= now) source_due = source(now);
    if (auto t = sender_due(); t && *t <= now) check(sender.handle_timeout(now));
    if (auto t = receiver.poll_timeout(); t && *t <= now) check(receiver.handle_timeout(now));
    pump();
  }

  bool repeated(const base::Bytes& data) {
    if (rtp::is_rtcp(data) || data.size() < 12) return false;
    if (seen_.empty()) seen_.assign(65536, false);
    const auto n = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    const bool again = seen_[n];
    seen_[n] = true;
    return again;
  }

  void deliver(Chain& chain, const base::Bytes& data) {
    if (rtp::is_rtcp(data)) {
      auto parsed = rtcp::unmarshal(data);
      if (!parsed.ok()) return errors.push_back(parsed.error().message);
      check(chain.read(Message{now, {}, Payload(std::move(*parsed)), {}}));
    } else {
      auto parsed = rtp::Packet::unmarshal(data);
      if (!parsed.ok()) return errors.push_back(parsed.error().message);
      check(chain.read(Message{now, {}, Payload(std::move(*parsed)), {}}));
    }
  }

  static base::Bytes wire(const Message& m) {
    if (const auto* p = as_rtp(m)) return p->marshal();
    return rtcp::marshal(*as_rtcp(m));
  }

  void pump() {
    while (auto m = sender.poll_write()) {
      base::Bytes data = wire(*m);
      if (const auto* c = as_rtcp(*m)) sender_rtcp_out.emplace_back(now, *c);
      sent_wire.emplace_back(now, data);
      if (!drop_forward || !drop_forward(data)) forward.send(now, std::move(data));
    }
    while (auto m = receiver.poll_write()) {
      base::Bytes data = wire(*m);
      if (!drop_backward || !drop_backward(data)) backward.send(now, std::move(data));
    }
    while (auto m = receiver.poll_read()) {
      if (const auto* p = as_rtp(*m)) received_rtp.emplace_back(now, *p);
    }
    while (auto m = sender.poll_read()) {
      if (const auto* c = as_rtcp(*m)) sender_rtcp_in.emplace_back(now, *c);
    }
    while (auto e = sender.poll_event()) sender_events.push_back(*e);
    while (receiver.poll_event()) {
    }
  }
};

}  // namespace rtc::interceptor::testing
