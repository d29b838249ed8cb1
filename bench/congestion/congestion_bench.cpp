// Prints, for each emulated-link scenario, how the congestion estimator tracks the bottleneck:
// settle time (from the last link change until the target's 1-second average stays within 10 % of
// capacity), mean target over the second half of the last phase against capacity, and the
// 95th-percentile and maximum queueing delay of media packets over the whole run.
#include <cstdio>

#include "link_scenario.hpp"

using namespace rtc::congestion::testing;

int main() {
  const Scenario scenarios[] = {
      {"bottleneck 2 Mbit/s", {{0s, 2'000'000, 0}}, 30s, {4'000'000, 300'000, 12'000'000}},
      {"bottleneck 2 Mbit/s from 1 Mbit/s", {{0s, 2'000'000, 0}}, 30s},
      {"step 6 -> 1.5 Mbit/s at 15 s", {{0s, 6'000'000, 0}, {15s, 1'500'000, 0}}, 30s,
       {4'000'000, 300'000, 12'000'000}},
      {"bottleneck 6 Mbit/s", {{0s, 6'000'000, 0}}, 30s, {4'000'000, 300'000, 12'000'000}},
      {"20 Mbit/s, above the 12 Mbit/s cap", {{0s, 20'000'000, 0}}, 30s, {4'000'000, 300'000, 12'000'000}},
      {"5 % loss, 10 Mbit/s", {{0s, 10'000'000, 0.05}}, 30s},
      {"2 Mbit/s lifting to 8 at 10 s", {{0s, 2'000'000, 0}, {10s, 8'000'000, 0}}, 40s},
  };
  std::printf("%-36s %9s %10s %10s %8s %8s %10s\n", "scenario", "settle_s", "mean_kbps", "capacity", "p95_ms",
              "max_ms", "delivered");
  for (const auto& s : scenarios) {
    const Outcome o = run_scenario(s);
    const auto& last = s.phases.back();
    const auto settled = settle_time(o, last.at, s.length, 0.10);
    const double mean = mean_target(o, last.at + (s.length - last.at) / 2, s.length);
    std::printf("%-36s %9s %10.0f %10llu %8.1f %8.1f %9.2f%%\n", s.name.c_str(),
                settled ? std::to_string(std::chrono::duration<double>(*settled - last.at).count()).substr(0, 5).c_str()
                        : "never",
                mean / 1000, static_cast<unsigned long long>(last.rate_bps / 1000), percentile(o.queue_delay_ms, 0.95),
                percentile(o.queue_delay_ms, 1.0),
                o.media_sent ? 100.0 * static_cast<double>(o.media_delivered) / static_cast<double>(o.media_sent) : 0.0);
    for (const auto& e : o.errors) std::printf("  error: %s\n", e.c_str());
  }
  return 0;
}
