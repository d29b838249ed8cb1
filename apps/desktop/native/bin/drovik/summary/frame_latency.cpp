#include "frame_latency.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

namespace drovik::summary {

namespace {

using Clock = std::int64_t;  // nanoseconds, signed so that the clocks can be told apart

// The share of the matched frames whose transit may come out below zero: stamps taken late, up to
// one frame in fifty, leave the clocks' alignment as it is. (On a loaded machine's loopback the 2nd
// percentile of the transits lay 1 to 3 ms above the fastest one.)
constexpr double kAlignPercentile = 0.02;

// The host frames of each id, by send time.
std::map<std::uint64_t, std::vector<const HostFrame*>> by_id(const std::vector<HostFrame>& host) {
  std::map<std::uint64_t, std::vector<const HostFrame*>> out;
  for (const auto& h : host) out[h.frame_id].push_back(&h);
  for (auto& [id, frames] : out) {
    std::sort(frames.begin(), frames.end(), [](const HostFrame* a, const HostFrame* b) { return a->send_ns < b->send_ns; });
  }
  return out;
}

// match() pairs a presented frame with the latest frame of its id sent before it arrived, given the
// controller clock minus the host clock.
const HostFrame* match(const std::vector<const HostFrame*>& candidates, const ControllerFrame& c, Clock offset) {
  const HostFrame* best = nullptr;
  for (const HostFrame* h : candidates) {
    if (static_cast<Clock>(h->send_ns) + offset <= static_cast<Clock>(c.recv_ns)) best = h;
  }
  return best;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
  return values[index];
}

}  // namespace

std::optional<LatencyFigures> capture_to_present(const std::vector<HostFrame>& host,
                                                 const std::vector<ControllerFrame>& controller) {
  const auto frames = by_id(host);
  // A first guess of the offset: the densest 250 ms of the gaps over every pairing of equal ids. The
  // true pairs all lie there (the offset plus a transit time); false ones, between pipelines that
  // reuse an id, are seconds away on either side.
  std::vector<Clock> gaps;
  for (const auto& c : controller) {
    if (auto it = frames.find(c.frame_id); it != frames.end()) {
      for (const HostFrame* h : it->second) gaps.push_back(static_cast<Clock>(c.recv_ns) - static_cast<Clock>(h->send_ns));
    }
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  constexpr Clock kWindow = 250'000'000;
  std::size_t best_from = 0, best_count = 0;
  for (std::size_t from = 0, to = 0; from < gaps.size(); ++from) {
    while (to < gaps.size() && gaps[to] - gaps[from] <= kWindow) ++to;
    if (to - from > best_count) best_count = to - from, best_from = from;
  }
  const Clock guess = gaps[best_from];
  // Then a low percentile of the transits of the frames matched with that guess: the fastest alone
  // would be one frame's say, and a single send stamp taken late (its thread held up after the send)
  // would shift every latency by as much.
  std::vector<std::pair<const ControllerFrame*, const HostFrame*>> pairs;
  std::vector<Clock> transits;
  for (const auto& c : controller) {
    auto it = frames.find(c.frame_id);
    if (it == frames.end()) continue;
    if (const HostFrame* h = match(it->second, c, guess)) {
      pairs.emplace_back(&c, h);
      transits.push_back(static_cast<Clock>(c.recv_ns) - static_cast<Clock>(h->send_ns));
    }
  }
  if (pairs.empty()) return std::nullopt;
  const auto low = transits.begin() + static_cast<std::ptrdiff_t>(kAlignPercentile * static_cast<double>(transits.size() - 1));
  std::nth_element(transits.begin(), low, transits.end());
  const Clock offset = *low;
  std::vector<double> latencies;
  for (const auto& [c, h] : pairs) {
    const Clock presented_on_host_clock = static_cast<Clock>(c->present_ns) - offset;
    latencies.push_back(static_cast<double>(presented_on_host_clock - static_cast<Clock>(h->capture_ns)) / 1e6);
  }
  return LatencyFigures{latencies.size(), quantile(latencies, 0.5), quantile(latencies, 0.95)};
}

}  // namespace drovik::summary
