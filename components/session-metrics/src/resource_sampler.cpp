/*
 * Measures the CPU use and memory of the process at most once a second on a thread of its own. The
 * thread waits kSamplerSleep between polls; the sampler answers with a sample only when a second
 * has passed since the last one, and the thread hands that sample to the sink. CPU use is the
 * difference of two readings, so the sampler keeps the previous one.
 */
#include "session_metrics/resource_sampler.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/named_mutex.hpp"
#include "base/thread.hpp"

namespace node {

std::optional<std::uint64_t> process_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::optional<std::uint64_t> process_working_set_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  const int n = std::fscanf(f, "%llu %llu", &size_pages, &resident_pages);
  std::fclose(f);
  const long page = sysconf(_SC_PAGESIZE);
  if (n != 2 || page <= 0) return std::nullopt;
  // The second statm field counts resident pages: 12,800 pages of 4,096 bytes give 52,428,800
  // bytes.
  return static_cast<std::uint64_t>(resident_pages) * static_cast<std::uint64_t>(page);
}

// Dating the last sample one second back lets a poll() at the same instant succeed at once. The
// first CPU reading goes through probes_, so that member must be initialised before prev_cpu_ns_.
ResourceSampler::ResourceSampler(SharedSessionSlot session, SharedMetricsClock clock, MetricsOrigin origin,
                                 ResourceProbes probes, base::Instant now)
    : session_(std::move(session)),
      clock_(std::move(clock)),
      origin_(origin),
      probes_(std::move(probes)),
      last_sample_(now - std::chrono::seconds(1)),
      prev_cpu_ns_(probes_.cpu_ns().value_or(0)) {}

std::optional<ResourceSample> ResourceSampler::poll(base::Instant now) {
  if (now - last_sample_ < std::chrono::seconds(1)) return std::nullopt;
  last_sample_ = now;
  ResourceSample sample;
  sample.origin = origin_;
  if (const auto cpu = probes_.cpu_ns()) {
    // A smaller reading would wrap the unsigned subtraction, so cpu_percent then keeps its default
    // and only the baseline moves. A rise of 125,000,000 ns gives 12.5.
    if (*cpu >= prev_cpu_ns_) {
      sample.cpu_percent = static_cast<float>(*cpu - prev_cpu_ns_) / 1'000'000'000.0f * 100.0f;
    }
    prev_cpu_ns_ = *cpu;
  }
  sample.session_id = session_->get();
  sample.memory_working_set_bytes = probes_.working_set_bytes();
  sample.at_ns = clock_->now_ns();
  return sample;
}

std::jthread spawn_resource_sampler(std::unique_ptr<RecordSink> sink, SharedSessionSlot session, MetricsOrigin origin,
                                    std::shared_ptr<std::atomic<bool>> stop, SharedMetricsClock clock,
                                    ResourceProbes probes) {
  auto body = [sink = std::move(sink), session = std::move(session), origin, stop = std::move(stop),
               clock = std::move(clock), probes = std::move(probes)](std::stop_token token) mutable {
    ResourceSampler sampler(std::move(session), std::move(clock), origin, std::move(probes), base::monotonic_now());
    std::mutex mutex;
    std::condition_variable_any wake;
    // The shared flag is looked at only between waits, while the stop token also cuts a wait
    // short.
    while (!stop->load() && !token.stop_requested()) {
      {
        std::unique_lock lock(mutex);
        // Returns early only when the owner asks the thread to stop.
        wake.wait_for(lock, token, kSamplerSleep, [] { return false; });
      }
      if (token.stop_requested()) break;
      if (auto sample = sampler.poll(base::monotonic_now())) sink->record(std::move(*sample));
    }
  };
  try {
    return base::spawn_named("resource-sampler", std::move(body));
  } catch (const base::InvariantBroken&) {
    base::broken_invariant("spawn resource sampler");
  }
}

}  // namespace node
