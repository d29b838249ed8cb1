// Prints, for each emulated-path scenario, how the host's congestion control and loss repair hold
// up (all on netsim, virtual time):
//   settle_s   from the last path change until the target's 1-second average stays within 10 % of
//              capacity ("never" when it does not);
//   target     mean target over the second half of the last phase, and as a share of capacity;
//   p95_ms     95th percentile of the end-to-end delay of media over that same steady window: from
//              the encoder's write to arrival, beyond the fixed one-way delay, so time in the pacer,
//              in the bottleneck queue and waiting for a resend all count;
//   then what the scenario is about: after an outage how soon the delay is back under 200 ms and
//   its p95 from 1 to 5 s after; against a competing download the media's share of the link;
//   duplicate arrivals, resends, the pacer's largest backlog and packets the links lost.
// Then, for faults that end (a 400 kbit/s cap lifted, a path MTU black hole, an outage; behind a
// 64 KB queue): recovery_s from the fault's end until the target's 1-second average stays within
// 20 % of the link's rate; floor, the lowest target in the fault; target, the mean of the last 5 s;
// above_s, the longest run of whole seconds in which the host sent more than 10 % above its target
// (outside the MTU hole, where the loss bound and not the queue sets the target). The row with a
// 2 Mbit/s preset has an encoder of its own rate, below the link's: its recovery is to that rate.
#include <cmath>
#include <cstdio>
#include <string>

#include "link_scenario.hpp"

using namespace rtc::congestion::testing;

namespace {

const rtc::congestion::GccConfig kHost{4'000'000, 300'000, 12'000'000};

std::string seconds(std::optional<base::Duration> d) {
  if (!d) return "never";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(*d).count());
  return text;
}

}  // namespace

int main() {
  std::vector<Scenario> scenarios = {
      {"2 Mbit/s", {{0s, 2'000'000}}, 30s, kHost},
      {"10 Mbit/s", {{0s, 10'000'000}}, 30s, kHost},
      {"500 kbit/s", {{0s, 500'000}}, 30s, kHost},
      {"5 Mbit/s, 1 % loss, 50 ms", {{0s, 5'000'000, 0.01}}, 30s, kHost, 50ms},
      {"5 Mbit/s, 100 ms", {{0s, 5'000'000}}, 30s, kHost, 100ms},
      {"6 -> 1.5 Mbit/s at 15 s", {{0s, 6'000'000}, {15s, 1'500'000}}, 30s, kHost},
      {"5 Mbit/s, 2 s outage at 10 s", {{0s, 5'000'000}, {10s, 5'000'000, 0, 0ms, 0ms, true}, {12s, 5'000'000}}, 25s,
       kHost},
      {"5 Mbit/s, +60 ms at 10 s", {{0s, 5'000'000}, {10s, 5'000'000, 0, 60ms}}, 30s, kHost},
      {"5 Mbit/s, competing download", {{0s, 5'000'000}}, 40s, kHost},
      {"5 Mbit/s, 0-40 ms jitter", {{0s, 5'000'000, 0, 0ms, 40ms}}, 30s, kHost},
      {"5 Mbit/s, 15.6 ms host timer", {{0s, 5'000'000}}, 30s, kHost},
  };
  scenarios[8].competing_from = 5s;
  scenarios[10].host_timer_grid = std::chrono::microseconds(15'625);
  // Faults that end: the estimate's way back to the link's rate once they are over.
  LinkPhase hole{10s, 4'000'000};
  hole.max_bytes = 1000;
  std::vector<Scenario> faults = {
      {"4 Mbit/s, 400 kbit/s 10-25 s", {{0s, 4'000'000}, {10s, 400'000}, {25s, 4'000'000}}, 40s, kHost},
      {"10 Mbit/s, 400 kbit/s 20-35 s", {{0s, 10'000'000}, {20s, 400'000}, {35s, 10'000'000}}, 50s, kHost},
      {"4 Mbit/s, MTU hole 10-25 s", {{0s, 4'000'000}, hole, {25s, 4'000'000}}, 40s, kHost},
      {"4 Mbit/s, 7 s outage at 10 s", {{0s, 4'000'000}, {10s, 4'000'000, 0, 0ms, 0ms, true}, {17s, 4'000'000}}, 32s, kHost},
      {"4 Mbit/s 1 % loss, 400 kbit/s 10-25 s",
       {{0s, 4'000'000, 0.01}, {10s, 400'000, 0.01}, {25s, 4'000'000, 0.01}}, 40s, kHost},
      {"4 Mbit/s, 400 kbit/s 10-25 s, 2 Mbit/s preset", {{0s, 4'000'000}, {10s, 400'000}, {25s, 4'000'000}}, 40s,
       kHost},
  };
  for (auto& f : faults) f.queue_bytes = 64 * 1024;
  faults.back().encoder_bps = 2'000'000;
  std::printf("%-32s %8s %9s %7s %7s %8s  %s\n", "scenario", "settle_s", "target_k", "of_cap", "p95_ms", "cap_k",
              "details");
  for (const auto& s : scenarios) {
    const Outcome o = run_scenario(s);
    const auto& last = s.phases.back();
    const base::Duration steady_from = last.at + (s.length - last.at) / 2;
    const auto settled = settle_time(o, last.at, s.length, 0.10);
    const double mean = mean_target(o, steady_from, s.length);
    const double capacity = static_cast<double>(last.rate_bps);
    std::string details;
    char text[200];
    if (s.phases.size() > 1 && s.phases[s.phases.size() - 2].outage) {
      const auto back = delay_recovery(o, last.at, s.length, 200);
      std::snprintf(text, sizeof text, "under 200 ms %ss after the outage, p95 %.0f ms 1-5 s after; ",
                    seconds(back).c_str(), delay_percentile(o, last.at + 1s, last.at + 5s, 0.95));
      details += text;
    }
    if (s.competing_from) {
      const double media = mean_of(o, steady_from, s.length, [](const Sample& x) { return x.media_bps; });
      const double other = mean_of(o, steady_from, s.length, [](const Sample& x) { return x.competing_bps; });
      std::snprintf(text, sizeof text, "media %.0f %% of the link, download %.0f %%; ", 100 * media / capacity,
                    100 * other / capacity);
      details += text;
    }
    std::snprintf(text, sizeof text, "dup %llu resent %llu lost %llu pacer max %zu",
                  static_cast<unsigned long long>(o.duplicates), static_cast<unsigned long long>(o.resends),
                  static_cast<unsigned long long>(o.lost_on_link), o.pacer_max_queue);
    details += text;
    std::printf("%-32s %8s %9.0f %6.0f%% %7.1f %8.0f  %s\n", s.name.c_str(),
                settled ? seconds(*settled - last.at).c_str() : "never", mean / 1000, 100 * mean / capacity,
                delay_percentile(o, steady_from, s.length, 0.95), capacity / 1000, details.c_str());
    for (const auto& e : o.errors) std::printf("  error: %s\n", e.c_str());
  }
  std::printf("\n%-46s %11s %9s %9s %9s %8s\n", "after a fault", "recovery_s", "floor_k", "target_k", "cap_k",
              "above_s");
  for (const auto& s : faults) {
    const Outcome o = run_scenario(s);
    const auto& last = s.phases.back();
    const double rate = s.encoder_bps > 0 ? s.encoder_bps : static_cast<double>(last.rate_bps);
    // Back within 20 % of the link's rate (or the preset's), its 1-second average, for good.
    std::optional<base::Duration> back;
    for (const auto& x : o.samples) {
      if (x.at < last.at) continue;
      double sum = 0;
      int n = 0;
      for (const auto& y : o.samples) {
        if (y.at <= x.at && y.at + 1s > x.at && y.at >= last.at) {
          sum += s.encoder_bps > 0 ? y.sent_bps : y.target_bps;
          ++n;
        }
      }
      if (std::abs(sum / n - rate) > 0.20 * rate) back.reset();
      else if (!back) back = x.at;
    }
    double floor = rate;
    for (const auto& x : o.samples) {
      if (x.at >= s.phases[1].at && x.at <= last.at + 1s) floor = std::min(floor, x.target_bps);
    }
    const base::Duration judged_from = s.phases[1].max_bytes > 0 ? last.at : 0s;
    std::printf("%-46s %11s %9.0f %9.0f %9.0f %8s\n", s.name.c_str(), back ? seconds(*back - last.at).c_str() : "never",
                floor / 1000, mean_target(o, s.length - 5s, s.length) / 1000, rate / 1000,
                seconds(longest_above_target(o, judged_from, s.length)).c_str());
    for (const auto& e : o.errors) std::printf("  error: %s\n", e.c_str());
  }
  return 0;
}
