// Resource sampler: the process's own processor time and resident memory, about once a second, as
// resource_sample records, on the thread "resource-sampler".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "session_metrics/metric_record.hpp"
#include "session_metrics/metrics_clock.hpp"
#include "session_metrics/record_sink.hpp"
#include "session_metrics/session_slot.hpp"

namespace node {

// process_cpu_ns() is the processor time (user + system) this process has used so far, in
// nanoseconds (CLOCK_PROCESS_CPUTIME_ID); absent when the query fails.
std::optional<std::uint64_t> process_cpu_ns();

// process_working_set_bytes() is the process's resident memory (/proc/self/statm, resident pages ×
// page size); absent when it cannot be read.
std::optional<std::uint64_t> process_working_set_bytes();

// The measurement sources; tests replace them.
struct ResourceProbes {
  std::function<std::optional<std::uint64_t>()> cpu_ns = process_cpu_ns;
  std::function<std::optional<std::uint64_t>()> working_set_bytes = process_working_set_bytes;
};

// The sampler's bookkeeping, driven with the current instant (one thread owns it).
//
// cpu_percent is the processor time used since the previous reading in percent of one processor over
// a nominal second: it is not divided by the actual time between samples nor by the processor count,
// so a process busy on two processors shows about 200.
class ResourceSampler {
 public:
  ResourceSampler(SharedSessionSlot session, SharedMetricsClock clock, MetricsOrigin origin, ResourceProbes probes,
                  base::Instant now);

  // poll() is called after each 250 ms sleep: returns a record when at least one second has passed
  // since the previous sample (the first one is due at once).
  std::optional<ResourceSample> poll(base::Instant now);

 private:
  SharedSessionSlot session_;
  SharedMetricsClock clock_;
  MetricsOrigin origin_;
  ResourceProbes probes_;
  base::Instant last_sample_;
  std::uint64_t prev_cpu_ns_ = 0;
};

inline constexpr std::chrono::milliseconds kSamplerSleep{250};

// spawn_resource_sampler() starts "resource-sampler": it sleeps 250 ms per pass, hands each sample to
// `sink` and ends once `stop` is set (checked every pass) or the returned thread is asked to stop,
// which also cuts the current sleep short. The owner sets stop and joins. A thread that cannot be
// started stops the calling thread ("spawn resource sampler").
std::jthread spawn_resource_sampler(std::unique_ptr<RecordSink> sink, SharedSessionSlot session, MetricsOrigin origin,
                                    std::shared_ptr<std::atomic<bool>> stop, SharedMetricsClock clock,
                                    ResourceProbes probes = {});

}  // namespace node
