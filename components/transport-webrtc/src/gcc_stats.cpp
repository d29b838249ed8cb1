/*
 * Holds the latest congestion estimate as two atomics plus a snapshot behind a lock, so one thread
 * can publish while another reads. Publishing overwrites the previous values and keeps no queue;
 * readers get plain integers, converted from the estimator's doubles.
 */
#include "gcc_stats.hpp"

#include <cmath>
#include <limits>

#include "rtc/congestion/gcc.hpp"

namespace transport {

std::uint64_t to_u64_saturating(double value) {
  // Casting a double outside the target range is undefined behaviour, so NaN, negatives and huge
  // values are settled before the cast, which then only cuts the fraction: 2.9 gives 2.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is the first double above the range.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void GccStats::publish(double target_bps, const GccSnapshot& snapshot) {
  target_bps_.store(to_u64_saturating(target_bps));
  has_estimate_.store(1);
  {
    auto stored = snapshot_.lock();
    stored->bitrates_bps = snapshot.bitrates_bps;
    stored->further = snapshot.further;
    stored->duration.reset();
  }
  ++publish_count_;
}

void GccStats::publish_from(const rtc::congestion::Gcc& gcc) {
  const auto& f = gcc.figures();
  GccSnapshot snapshot;
  snapshot.bitrates_bps = {f.delay_based_bps, f.loss_based_bps};
  snapshot.further = {f.loss_fraction, f.delay_trend};
  snapshot.duration = f.rtt;
  publish(gcc.target_bps(), snapshot);
}

node::CongestionFigures GccStats::figures() {
  node::CongestionFigures out;
  out.target_bps = target_bps_.load();
  out.has_estimate = has_estimate_.load() != 0;
  out.publish_count = publish_count_.load();
  auto snapshot = snapshot_.lock();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& b = snapshot->bitrates_bps[i];
    // An unusable bitrate leaves its entry at the default instead of passing for a real 0 or
    // maximum.
    if (b && std::isfinite(*b) && *b >= 0) out.bitrates_bps[i] = to_u64_saturating(*b);
  }
  out.further = snapshot->further;
  if (snapshot->duration) {
    out.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*snapshot->duration).count());
  }
  return out;
}

std::optional<std::uint64_t> GccStats::available_bandwidth() const {
  const std::uint64_t target = target_bps_.load();
  // A target of 0 counts as no estimate.
  if (has_estimate_.load() == 0 || target == 0) return std::nullopt;
  return target;
}

}  // namespace transport
