// Runs a host's full interceptor stack (congestion estimator, TWCC, pacer, NACK, reports) against
// a receiver's over an emulated bottleneck on a virtual clock, with an encoder that follows the
// estimator's target. What a real path does to it is scripted in phases: rate, random loss, a
// change of the fixed delay (a route change), jitter that reorders, an outage; besides, a competing
// loss-based transfer and a host whose timers fire late. Shared by the estimator's tests and the
// congestion benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "chain_pair.hpp"
#include "rtc/congestion/congestion_interceptor.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/interceptor/twcc.hpp"

namespace rtc::congestion::testing {

using namespace std::chrono_literals;

// From `at` on, the forward link has this bottleneck rate (0: unlimited) and random loss; both links
// have the scenario's one-way delay plus `extra_delay` and up to `jitter` more per packet; during an
// outage nothing passes either way, and with `max_bytes` no packet larger than that passes either way
// (a path MTU black hole).
struct LinkPhase {
  base::Duration at{};
  std::uint64_t rate_bps = 0;
  double loss = 0;
  std::chrono::milliseconds extra_delay{0};
  std::chrono::milliseconds jitter{0};
  bool outage = false;
  bool keep_order = false;  // the jitter of a path that never reorders
  std::size_t max_bytes = 0;  // 0: any size passes
};

struct Scenario {
  std::string name;
  std::vector<LinkPhase> phases;
  base::Duration length = 20s;
  GccConfig gcc{1'000'000, 300'000, 12'000'000};
  std::chrono::milliseconds one_way_delay{20};
  std::size_t queue_bytes = 256 * 1024;
  std::optional<base::Duration> competing_from = std::nullopt;  // a loss-based download starts then
  std::chrono::microseconds host_timer_grid{0};  // the host's timers fire on this grid
  // A key frame of this many bytes (0: none) every `key_frame_every`, in place of a frame of the
  // target's size: hundreds of packets at once, and tens of them lost at once on a lossy path.
  std::size_t key_frame_bytes = 0;
  base::Duration key_frame_every = 2s;
  // The receiver refuses a second copy of a packet before its interceptors see it, as SRTP's replay
  // check does; off, its NACK generator sees the copy and learns from it that the first was the
  // original, only reordered.
  bool receiver_refuses_repeats = false;
  // An encoder at a rate of its own (a fixed preset; 0: it follows the target). Either skips a frame
  // while what waits in the pacer takes over 50 ms to leave at the pacer's rate, as the host's does.
  double encoder_bps = 0;
  // The host pacer's credit above a queue-limited target (PacerConfig::credit).
  std::optional<base::Duration> pacer_credit = 250ms;
};

struct Sample {
  base::Duration at{};
  double target_bps = 0;
  std::uint64_t capacity_bps = 0;  // 0: unlimited
  GccFigures figures;              // as last published
  double media_bps = 0;            // media delivered over the last sample period
  double sent_bps = 0;             // RTP the host wrote to the link over the last sample period
  double competing_bps = 0;        // the competing transfer's delivery over the last sample period
  std::size_t pacer_queue = 0;
};

// One media packet's first arrival.
struct Arrival {
  base::Duration at{};  // since the start
  double delay_ms = 0;  // from the encoder's write to arrival, beyond the fixed one-way delay
};

struct Outcome {
  std::vector<Sample> samples;                  // every 100 ms
  std::vector<double> queue_delay_ms;           // per delivered media packet, beyond the fixed delay
  std::vector<Arrival> arrivals;                // first arrivals, in arrival order
  std::vector<std::string> errors;
  std::uint64_t publishes = 0;
  std::uint64_t media_sent = 0;       // packets the encoder produced
  std::uint64_t media_delivered = 0;  // distinct ones that reached the receiver (NACK repairs count)
  std::uint64_t duplicates = 0;       // arrivals of a packet that had arrived already
  std::uint64_t resends = 0;          // media packets the host sent more than once
  std::uint64_t lost_on_link = 0;     // media and feedback the links dropped (loss, outage, overflow)
  std::size_t pacer_max_queue = 0;
  std::uint64_t pacer_dropped = 0;
};

inline const LinkPhase* phase_at(const Scenario& s, base::Duration t) {
  const LinkPhase* current = nullptr;
  for (const auto& p : s.phases) {
    if (p.at <= t) current = &p;
  }
  return current;
}

inline Outcome run_scenario(const Scenario& s) {
  using namespace rtc::interceptor;
  Outcome out;
  double target = s.gcc.initial_bps;
  GccFigures figures;
  Pacer* pacer = nullptr;
  Registry host;
  host.add(1000, CongestionInterceptor::factory(s.gcc, [&](const Gcc& gcc) {
             ++out.publishes;
             figures = gcc.figures();
           }));
  host.add(2000, TwccSender::factory());
  host.add(3000, [&]() -> base::Result<std::unique_ptr<Interceptor>> {
    PacerConfig config{s.gcc.initial_bps};
    config.credit = s.pacer_credit;
    auto p = std::make_unique<Pacer>(config);
    pacer = p.get();
    return std::unique_ptr<Interceptor>(std::move(p));
  });
  host.add(4000, NackResponder::factory());
  host.add(7000, NackGenerator::factory());
  host.add(8000, TwccReceiver::factory());
  host.add(10000, ReceiverReportGenerator::factory());
  host.add(11000, SenderReportGenerator::factory());
  Registry controller;
  controller.add(4000, NackResponder::factory());
  controller.add(7000, NackGenerator::factory());
  controller.add(8000, TwccReceiver::factory());
  controller.add(10000, ReceiverReportGenerator::factory());
  controller.add(11000, SenderReportGenerator::factory());

  netsim::LinkConfig forward;
  forward.delay = s.one_way_delay;
  forward.queue_bytes = s.queue_bytes;
  forward.seed = 7;
  netsim::LinkConfig backward;
  backward.delay = s.one_way_delay;
  backward.seed = 8;
  interceptor::testing::ChainPair pair(std::move(host.build().value()), std::move(controller.build().value()),
                                       forward, backward);
  pair.sender_timer_grid = s.host_timer_grid;
  pair.receiver_refuses_repeats = s.receiver_refuses_repeats;
  const auto stream = interceptor::testing::video_stream(0xCAFE, 3);
  pair.sender.bind_local_stream(stream);
  pair.receiver.bind_remote_stream(stream);
  netsim::TcpLikeFlow competing;
  bool competing_started = false;

  const base::Instant start = pair.now;
  std::uint16_t seq = 0;
  std::uint32_t frame = 0;
  std::vector<base::Instant> written(65536);  // runs stay below 65536 packets
  std::vector<std::uint8_t> arrivals(65536, 0);
  std::vector<std::uint8_t> sends(65536, 0);
  std::uint64_t media_bytes_in_sample = 0;
  std::uint64_t competing_bytes_before = 0;
  const LinkPhase* current = nullptr;
  auto fixed_delay = [&] { return s.one_way_delay + (current ? current->extra_delay : 0ms); };

  pair.on_forward_delivery = [&](const netsim::Delivery& d) {
    if (rtp::is_rtcp(d.data) || d.data.size() < 12) return;
    const auto n = static_cast<std::uint16_t>(d.data[2] << 8 | d.data[3]);
    if (arrivals[n]++ > 0) {
      ++out.duplicates;
      return;
    }
    media_bytes_in_sample += d.data.size();
    const double ms = std::chrono::duration<double, std::milli>(d.arrives_at - written[n] - fixed_delay()).count();
    out.arrivals.push_back(Arrival{d.arrives_at - start, ms});
  };
  // 30 frames per second of target / 30 bits each (or of the encoder's own rate), in packets of at
  // most 1200 payload bytes; none while the pacer holds more than 50 ms of them.
  pair.source_due = start;
  pair.source = [&](base::Instant now) -> std::optional<base::Instant> {
    for (const auto& e : pair.sender_events) {
      if (const auto* t = std::get_if<TargetBitrateChanged>(&e)) target = t->bps;
    }
    pair.sender_events.clear();
    if (pacer && static_cast<double>(pacer->queued_bytes()) * 8 / pacer->rate_in_force() > 0.05) {
      ++frame;
      return now + std::chrono::microseconds(33'333);
    }
    auto bytes = static_cast<std::size_t>((s.encoder_bps > 0 ? s.encoder_bps : target) / 30 / 8);
    if (s.key_frame_bytes > 0 && frame % static_cast<std::uint32_t>(s.key_frame_every / 33'333us) == 0) {
      bytes = s.key_frame_bytes;
    }
    while (bytes > 0) {
      const std::size_t n = std::min<std::size_t>(bytes, 1200);
      bytes -= n;
      rtp::Packet p;
      p.header.payload_type = 102;
      p.header.ssrc = stream.ssrc;
      p.header.sequence_number = seq;
      written[seq] = now;
      ++seq;
      ++out.media_sent;
      p.header.timestamp = frame * 3000;
      p.header.marker = bytes == 0;
      p.payload.assign(n, 0x5A);
      auto st = pair.sender.write(Message{now, {}, Payload(std::move(p)), {}});
      if (!st.ok()) out.errors.push_back(st.error().message);
    }
    ++frame;
    return now + std::chrono::microseconds(33'333);
  };

  std::size_t wire_seen = 0;
  std::uint64_t sent_bytes_in_sample = 0;
  std::uint64_t capacity = 0;
  for (base::Duration t = 0s; t <= s.length; t += 100ms) {
    if (const LinkPhase* p = phase_at(s, t); p != current) {
      current = p;
      auto fc = pair.forward.config();
      auto bc = pair.backward.config();
      fc.rate_bps = p->rate_bps;
      fc.loss = p->outage ? 1.0 : p->loss;
      bc.loss = p->outage ? 1.0 : 0.0;
      fc.delay = bc.delay = s.one_way_delay + p->extra_delay;
      fc.jitter = bc.jitter = p->jitter;
      fc.keep_order = bc.keep_order = p->keep_order;
      fc.size_limits.clear();
      if (p->max_bytes > 0) fc.size_limits.push_back({pair.now, pair.now + s.length + 1s, p->max_bytes});
      bc.size_limits = fc.size_limits;
      pair.forward.set_config(fc);
      pair.backward.set_config(bc);
      capacity = p->rate_bps;
    }
    if (s.competing_from && !competing_started && t >= *s.competing_from) {
      competing_started = true;
      pair.competing = &competing;
      competing.send(pair.now, pair.forward);
    }
    pair.run_until(start + t);
    for (; wire_seen < pair.sent_wire.size(); ++wire_seen) {
      const auto& d = pair.sent_wire[wire_seen].second;
      if (rtp::is_rtcp(d) || d.size() < 12) continue;
      sent_bytes_in_sample += d.size();
      if (sends[static_cast<std::uint16_t>(d[2] << 8 | d[3])]++ > 0) ++out.resends;
    }
    Sample sample{t, target, capacity, figures};
    sample.media_bps = static_cast<double>(media_bytes_in_sample) * 8 / 0.1;
    media_bytes_in_sample = 0;
    sample.sent_bps = static_cast<double>(sent_bytes_in_sample) * 8 / 0.1;
    sent_bytes_in_sample = 0;
    sample.competing_bps = static_cast<double>(competing.stats().delivered_bytes - competing_bytes_before) * 8 / 0.1;
    competing_bytes_before = competing.stats().delivered_bytes;
    sample.pacer_queue = pacer ? pacer->queued() : 0;
    out.pacer_max_queue = std::max(out.pacer_max_queue, sample.pacer_queue);
    out.samples.push_back(sample);
  }
  for (std::size_t i = 0; i < 65536; ++i) out.media_delivered += arrivals[i] > 0 ? 1 : 0;
  const double fixed_ms = std::chrono::duration<double, std::milli>(s.one_way_delay).count();
  for (auto d : pair.forward_transit) {
    out.queue_delay_ms.push_back(std::chrono::duration<double, std::milli>(d).count() - fixed_ms);
  }
  out.lost_on_link = pair.forward.stats().lost + pair.forward.stats().queue_dropped + pair.backward.stats().lost;
  out.pacer_dropped = pacer ? pacer->dropped() : 0;
  out.errors.insert(out.errors.end(), pair.errors.begin(), pair.errors.end());
  return out;
}

// settle_time() is the first sample time at or after `from` from which the target, averaged over
// the preceding `window` (the rate an encoder that follows it delivers), stays within `tolerance`
// of the capacity up to `to`; none when it never settles.
inline std::optional<base::Duration> settle_time(const Outcome& o, base::Duration from, base::Duration to,
                                                 double tolerance, base::Duration window = 1s) {
  std::optional<base::Duration> settled;
  for (std::size_t i = 0; i < o.samples.size(); ++i) {
    const auto& s = o.samples[i];
    if (s.at < from || s.at > to || s.capacity_bps == 0) continue;
    double sum = 0;
    int n = 0;
    for (std::size_t k = i + 1; k-- > 0 && o.samples[k].at + window > s.at && o.samples[k].at >= from;) {
      sum += o.samples[k].target_bps;
      ++n;
    }
    const double mean = sum / n;
    const bool inside = std::abs(mean - static_cast<double>(s.capacity_bps)) <= tolerance * static_cast<double>(s.capacity_bps);
    if (!inside) settled.reset();
    else if (!settled) settled = s.at;
  }
  return settled;
}

// longest_above_target() is the longest run of whole seconds within [from, to] in each of which the
// host sent more than `tolerance` above its target (both averaged over the second).
inline base::Duration longest_above_target(const Outcome& o, base::Duration from, base::Duration to,
                                           double tolerance = 0.10) {
  base::Duration longest{}, run{};
  double sent = 0, target = 0;
  int n = 0;
  for (const auto& s : o.samples) {
    if (s.at <= from || s.at > to) continue;
    sent += s.sent_bps;
    target += s.target_bps;
    if (++n < 10) continue;
    if (sent > (1 + tolerance) * target) {
      run += 1s;
      longest = std::max(longest, run);
    } else {
      run = {};
    }
    sent = target = 0;
    n = 0;
  }
  return longest;
}

inline double mean_target(const Outcome& o, base::Duration from, base::Duration to) {
  double sum = 0;
  int n = 0;
  for (const auto& s : o.samples) {
    if (s.at >= from && s.at <= to) {
      sum += s.target_bps;
      ++n;
    }
  }
  return n ? sum / n : 0;
}

// mean_of() averages a figure of the samples in [from, to].
template <class F>
double mean_of(const Outcome& o, base::Duration from, base::Duration to, F figure) {
  double sum = 0;
  int n = 0;
  for (const auto& s : o.samples) {
    if (s.at >= from && s.at <= to) {
      sum += figure(s);
      ++n;
    }
  }
  return n ? sum / n : 0;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// delay_percentile() is the p-quantile of the end-to-end delay of packets arriving in [from, to].
inline double delay_percentile(const Outcome& o, base::Duration from, base::Duration to, double p) {
  std::vector<double> v;
  for (const auto& a : o.arrivals) {
    if (a.at >= from && a.at <= to) v.push_back(a.delay_ms);
  }
  return percentile(std::move(v), p);
}

// delay_recovery() is how long after `from` the end-to-end delay of arriving packets stays under
// `limit_ms` for good (judged by the 95th percentile of each 100 ms of arrivals); none when it does
// not before `to`.
inline std::optional<base::Duration> delay_recovery(const Outcome& o, base::Duration from, base::Duration to,
                                                    double limit_ms) {
  std::optional<base::Duration> since;
  for (base::Duration t = from; t < to; t += 100ms) {
    std::vector<double> v;
    for (const auto& a : o.arrivals) {
      if (a.at >= t && a.at < t + 100ms) v.push_back(a.delay_ms);
    }
    if (v.empty()) continue;
    if (percentile(v, 0.95) < limit_ms) {
      if (!since) since = t - from;
    } else {
      since.reset();
    }
  }
  return since;
}

}  // namespace rtc::congestion::testing
