#include "estimate_under_load.hpp"

#include <poll.h>
#include <sched.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "../common/busy_load.hpp"
#include "../common/machine_state.hpp"
#include "base/thread.hpp"
#include "bench_pair.hpp"
#include "udp_io.hpp"

namespace transport_bench {
namespace {

constexpr std::uint64_t kLinkBps = 10'000'000;
constexpr double kGoalBps = 3'500'000;
constexpr int kFps = 60;

// shape_loopback() moves this process into a network namespace of its own and limits its loopback
// to kLinkBps with a token bucket (a 50 ms queue). False when it may not (it needs root).
bool shape_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Fixed commands in the namespace this process now has to itself.
  return std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 10mbit burst 64kbit latency 50ms") == 0;
}

// ReadLagProbe: how late a thread of this process, woken by each datagram, reads it after the kernel
// took it in; the delay that reading times, which the estimator no longer takes for arrivals, carried
// into every measurement. A datagram goes every 2 ms over a loopback socket pair.
class ReadLagProbe {
 public:
  ReadLagProbe()
      : sender_(transport::UdpSocket::bind("127.0.0.1").value()), reader_(transport::UdpSocket::bind("127.0.0.1").value()) {
    thread_ = base::spawn_named("read-lag", [this](std::stop_token stop) { run(stop); });
  }
  // stop() ends the probe and returns the lags in milliseconds.
  std::vector<double> stop() {
    thread_.request_stop();
    thread_.join();
    return lags_;
  }

 private:
  void run(std::stop_token stop) {
    std::array<std::uint8_t, 64> buffer{};
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      if (Clock::now() >= next) {
        next += std::chrono::milliseconds(2);
        sender_.send(sender_.local(), reader_.local(), base::Bytes(16, 1)).ignore_error();  // a lost probe is no sample
      }
      pollfd p{reader_.fd(), POLLIN, 0};
      ::poll(&p, 1, 1);
      while (auto got = reader_.receive(buffer)) {
        if (!got.ok() || !*got) break;
        const auto read = Clock::now();
        if ((*got)->received_at) lags_.push_back(std::chrono::duration<double, std::milli>(read - *(*got)->received_at).count());
      }
    }
  }

  transport::UdpSocket sender_;
  transport::UdpSocket reader_;
  std::vector<double> lags_;
  std::jthread thread_;
};

struct Phase {
  std::vector<double> estimates_bps;
  std::vector<double> read_lag_ms;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print_phase(const char* name, const Phase& phase, double seconds) {
  const auto& e = phase.estimates_bps;
  if (e.empty()) {
    std::printf("  %-28s no estimate\n", name);
    return;
  }
  const auto below = std::count_if(e.begin(), e.end(), [](double v) { return v < kGoalBps; });
  std::printf("  %-28s estimate kbps: lowest %6.0f, 10th percentile %6.0f, median %6.0f; %3.0f %% of samples under %.0f; "
              "%.1f frames/s received\n",
              name, *std::min_element(e.begin(), e.end()) / 1000, percentile(e, 0.1) / 1000, percentile(e, 0.5) / 1000,
              100.0 * static_cast<double>(below) / static_cast<double>(e.size()), kGoalBps / 1000,
              static_cast<double>(phase.frames_received) / seconds);
  if (!phase.read_lag_ms.empty()) {
    std::printf("  %-28s a woken reader took a datagram %.2f ms (median), %.2f ms (99th percentile), %.2f ms (most) "
                "after the kernel did\n",
                "", percentile(phase.read_lag_ms, 0.5), percentile(phase.read_lag_ms, 0.99),
                *std::max_element(phase.read_lag_ms.begin(), phase.read_lag_ms.end()));
  }
}

// stream() sends frames sized to the estimate for `seconds`, sampling the estimate every 100 ms.
Phase stream(Pair& pair, std::uint64_t& frame_id, double seconds) {
  Phase phase;
  ReadLagProbe probe;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_frame = start;
  auto next_sample = start;
  double target = 4'000'000;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      next_sample += std::chrono::milliseconds(100);
      auto stats = pair.host->stats();
      if (stats.ok() && stats->available_bandwidth_bps) {
        target = static_cast<double>(*stats->available_bandwidth_bps);
        phase.estimates_bps.push_back(target);
      }
    }
    if (now >= next_frame) {
      next_frame += std::chrono::microseconds(1'000'000 / kFps);
      ++frame_id;
      const auto bytes = static_cast<std::size_t>(target / 8 / kFps);
      if (pair.host->send_video({frame_of(false, std::max<std::size_t>(bytes, 200), frame_id), frame_id,
                                 frame_id * 16'666'667ull, false}).ok()) {
        ++phase.frames_sent;
      }
    }
    while (pair.controller->poll_video()) ++phase.frames_received;
    pair.pump();
    std::this_thread::sleep_until(std::min(next_frame, next_sample));
  }
  phase.read_lag_ms = probe.stop();
  return phase;
}

// run_link() streams idle and then beside the load on one link; false when the transports did not
// connect.
bool run_link(const char* link_name, TransportConfig controller, TransportConfig host, int busy_threads) {
  std::printf("congestion estimate on %s, %d frames/s sized to the estimate; %s\n", link_name, kFps,
              bench::machine_state().c_str());
  Pair pair(std::move(controller), std::move(host));
  if (!pair.try_connect(std::chrono::seconds(20))) {
    std::printf("  the transports did not connect\n");
    return false;
  }
  // A key frame first, as a session starts.
  std::uint64_t frame_id = 1;
  pair.host->send_video({frame_of(true, 60'000, frame_id), frame_id, 0, true}).ignore_error();  // the bench counts frames received
  stream(pair, frame_id, 10.0);  // the estimate settles
  const Phase idle = stream(pair, frame_id, 15.0);
  print_phase("idle:", idle, 15.0);
  std::optional<bench::BusyLoad> load(std::in_place, busy_threads);
  const Phase loaded = stream(pair, frame_id, 15.0);
  load.reset();  // joins
  if (loaded.estimates_bps.empty()) return false;
  char name[64];
  std::snprintf(name, sizeof name, "beside %d busy threads:", busy_threads);
  print_phase(name, loaded, 15.0);
  const double lowest = *std::min_element(loaded.estimates_bps.begin(), loaded.estimates_bps.end());
  std::printf("  lowest estimate beside the load %.0f kbps: %s %.0f kbps\n", lowest / 1000,
              lowest >= kGoalBps ? "above" : "below", kGoalBps / 1000);
  return true;
}

}  // namespace

bool estimate_under_load(int busy_threads) {
  const bool shaped = shape_loopback();
  if (!run_link(shaped ? "a clean 10 Mbit/s link (loopback in a namespace of its own, token bucket with a 50 ms queue)"
                       : "plain loopback without a rate limit (shaping it needs root and tc)",
                TransportConfig::loopback(), TransportConfig::loopback(), busy_threads)) {
    return false;
  }
  // The transports' own emulated link (as the engine bench uses it): the same rate and queue, run by
  // the sending transport itself.
  netsim::LinkConfig link;
  link.rate_bps = kLinkBps;
  link.queue_bytes = netsim::LinkConfig::queue_for(kLinkBps, std::chrono::milliseconds(50));
  TransportConfig controller = TransportConfig::loopback(), host = TransportConfig::loopback();
  controller.emulated_link = link;
  host.emulated_link = link;
  return run_link("the transports' emulated 10 Mbit/s link (a 50 ms queue)", controller, host, busy_threads);
}

}  // namespace transport_bench
