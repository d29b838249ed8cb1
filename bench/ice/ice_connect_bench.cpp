// Prints how long two ICE agents take to connect: on the emulated network (virtual time, by one-way
// delay and loss) and over loopback UDP in this process (wall time).
#include <cstdio>

#include "loopback_driver.hpp"
#include "two_agents.hpp"

namespace {

using namespace std::chrono_literals;

void virtual_row(std::chrono::milliseconds delay, double loss, int runs) {
  double total_ms = 0;
  double worst_ms = 0;
  int connected = 0;
  for (int i = 0; i < runs; ++i) {
    netsim::LinkConfig link;
    link.delay = delay;
    link.loss = loss;
    // Twenty runs use seeds 100 to 119, so the runs of a row differ while every row and every
    // start of the bench repeats the same seeds.
    link.seed = 100 + static_cast<std::uint64_t>(i);
    rtc::ice::testing::TwoAgents net({}, {}, link);
    net.exchange_and_start(true, false);
    base::Instant start = net.now;
    // A run that has not connected after 30 s of virtual time is left out of the mean and the
    // worst; it shows only in the connected count.
    if (!net.run_until([&] { return net.both_connected(); }, 30s)) continue;
    double ms = std::chrono::duration<double, std::milli>(net.now - start).count();
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    ++connected;
  }
  std::printf("virtual  delay %4lld ms  loss %3.0f %%  connected %2d/%2d  mean %8.1f ms  worst %8.1f ms\n",
              static_cast<long long>(delay.count()), loss * 100, connected, runs,
              connected ? total_ms / connected : 0.0, worst_ms);
}

}  // namespace

int main() {
  std::printf("ICE two-agent connection time (host candidates, controlling offerer)\n");
  virtual_row(0ms, 0.0, 20);
  virtual_row(20ms, 0.0, 20);
  virtual_row(50ms, 0.0, 20);
  virtual_row(20ms, 0.3, 20);
  virtual_row(50ms, 0.3, 20);

  const int runs = 10;
  double total_ms = 0;
  int connected = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = rtc::ice::testing::connect_over_loopback(5000ms);
    // A failed attempt adds no time, so the mean covers successful connections alone.
    if (!t) continue;
    total_ms += std::chrono::duration<double, std::milli>(*t).count();
    ++connected;
  }
  std::printf("loopback UDP 127.0.0.1  connected %2d/%2d  mean %8.3f ms\n", connected, runs,
              connected ? total_ms / connected : 0.0);
  // The exit status depends on the loopback runs alone; failures on the emulated network appear
  // just in their rows.
  return connected == runs ? 0 : 1;
}
