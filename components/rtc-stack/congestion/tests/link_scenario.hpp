// Runs a host's full interceptor stack (congestion estimator, TWCC, pacer, NACK, reports) against
// a receiver's over an emulated bottleneck on a virtual clock, with an encoder that follows the
// estimator's target. Shared by the estimator's tests and the congestion benchmark.
#pragma once

#include <algorithm>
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

// From `at` on, the forward link has this bottleneck rate (0: unlimited) and random loss.
struct LinkPhase {
  base::Duration at{};
  std::uint64_t rate_bps = 0;
  double loss = 0;
};

struct Scenario {
  std::string name;
  std::vector<LinkPhase> phases;
  base::Duration length = 20s;
  GccConfig gcc{1'000'000, 300'000, 12'000'000};
  std::chrono::milliseconds one_way_delay{20};
  std::size_t queue_bytes = 256 * 1024;
};

struct Sample {
  base::Duration at{};
  double target_bps = 0;
  std::uint64_t capacity_bps = 0;  // 0: unlimited
  GccFigures figures;              // as last published
};

struct Outcome {
  std::vector<Sample> samples;                  // every 100 ms
  std::vector<double> queue_delay_ms;           // per delivered media packet, beyond the fixed delay
  std::vector<std::string> errors;
  std::uint64_t publishes = 0;
  std::uint64_t media_sent = 0;       // packets the encoder produced
  std::uint64_t media_delivered = 0;  // distinct ones that reached the receiver (NACK repairs count)
};

inline Outcome run_scenario(const Scenario& s) {
  using namespace rtc::interceptor;
  Outcome out;
  double target = s.gcc.initial_bps;
  GccFigures figures;
  Registry host;
  host.add(1000, CongestionInterceptor::factory(s.gcc, [&](const Gcc& gcc) {
             ++out.publishes;
             figures = gcc.figures();
           }));
  host.add(2000, TwccSender::factory());
  host.add(3000, Pacer::factory(PacerConfig{s.gcc.initial_bps}));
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
  interceptor::testing::ChainPair pair(std::move(host.build().value()), std::move(controller.build().value()),
                                       forward, backward);
  const auto stream = interceptor::testing::video_stream(0xCAFE, 3);
  pair.sender.bind_local_stream(stream);
  pair.receiver.bind_remote_stream(stream);

  const base::Instant start = pair.now;
  std::uint16_t seq = 0;
  std::uint32_t frame = 0;
  // 30 frames per second of target / 30 bits each, in packets of at most 1200 payload bytes.
  pair.source_due = start;
  pair.source = [&](base::Instant now) -> std::optional<base::Instant> {
    for (const auto& e : pair.sender_events) {
      if (const auto* t = std::get_if<TargetBitrateChanged>(&e)) target = t->bps;
    }
    pair.sender_events.clear();
    auto bytes = static_cast<std::size_t>(target / 30 / 8);
    while (bytes > 0) {
      const std::size_t n = std::min<std::size_t>(bytes, 1200);
      bytes -= n;
      rtp::Packet p;
      p.header.payload_type = 102;
      p.header.ssrc = stream.ssrc;
      p.header.sequence_number = seq++;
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

  std::size_t phase = 0;
  std::uint64_t capacity = 0;
  for (base::Duration t = 0s; t <= s.length; t += 100ms) {
    while (phase < s.phases.size() && s.phases[phase].at <= t) {
      auto config = pair.forward.config();
      config.rate_bps = s.phases[phase].rate_bps;
      config.loss = s.phases[phase].loss;
      pair.forward.set_config(config);
      capacity = s.phases[phase].rate_bps;
      ++phase;
    }
    pair.run_until(start + t);
    out.samples.push_back(Sample{t, target, capacity, figures});
  }
  std::vector<bool> seen(65536, false);  // runs stay below 65536 packets
  for (const auto& [at, p] : pair.received_rtp) {
    if (!seen[p.header.sequence_number]) ++out.media_delivered;
    seen[p.header.sequence_number] = true;
  }
  const double fixed_ms = std::chrono::duration<double, std::milli>(s.one_way_delay).count();
  for (auto d : pair.forward_transit) {
    out.queue_delay_ms.push_back(std::chrono::duration<double, std::milli>(d).count() - fixed_ms);
  }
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

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace rtc::congestion::testing
