// GccStats: the host's latest congestion estimate, written by the congestion-control interceptor on
// the driver's thread after every feedback batch and timer tick, read by stats() on the engine thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "session_runtime/transport_records.hpp"

namespace rtc::congestion {
class Gcc;
}

namespace transport {

// What the estimator exposes besides its target, copied as it is.
struct GccSnapshot {
  std::array<std::optional<double>, 2> bitrates_bps{};  // delay-based and loss-based estimates
  std::array<double, 2> further{};                      // loss fraction and delay trend
  std::optional<base::Duration> duration;
};

class GccStats {
 public:
  // publish() stores the target (NaN and negatives as 0, saturating at 2^64 - 1) and the snapshot;
  // the snapshot's duration is not kept (absent after every publication).
  void publish(double target_bps, const GccSnapshot& snapshot);
  // publish_from() is publish() with the figures of the estimator.
  void publish_from(const rtc::congestion::Gcc& gcc);

  // figures(): the copy stats() reports. Bitrates only when finite and not negative, as whole numbers.
  node::CongestionFigures figures();
  // available_bandwidth() is the target once an estimate exists and is above 0.
  std::optional<std::uint64_t> available_bandwidth() const;

 private:
  std::atomic<std::uint64_t> target_bps_{0};
  std::atomic<std::uint8_t> has_estimate_{0};
  base::Guarded<GccSnapshot> snapshot_{"gcc stats"};
  std::atomic<std::uint64_t> publish_count_{0};
};

// to_u64_saturating() converts a rate: NaN and negatives give 0, values above 2^64 - 1 give 2^64 - 1.
std::uint64_t to_u64_saturating(double value);

}  // namespace transport
