#include "rtc/congestion/acknowledged_bitrate.hpp"

#include <algorithm>

namespace rtc::congestion {

void AcknowledgedBitrate::add(std::int64_t arrival_us, std::size_t size) {
  // Feedback reports arrivals in order; a reordered one is placed by its time.
  auto pos = std::upper_bound(arrivals_.begin(), arrivals_.end(), arrival_us,
                              [](std::int64_t t, const auto& a) { return t < a.first; });
  arrivals_.insert(pos, {arrival_us, size});
  bytes_ += size;
  const std::int64_t newest = arrivals_.back().first;
  while (!arrivals_.empty() && newest - arrivals_.front().first > window_us_) {
    bytes_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
}

std::optional<double> AcknowledgedBitrate::bitrate() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = arrivals_.back().first - arrivals_.front().first;
  if (span < kMinSpanUs) return std::nullopt;
  // The first packet opens the window; the bytes that arrived after it fill it.
  return static_cast<double>(bytes_ - arrivals_.front().second) * 8.0 * 1e6 / static_cast<double>(span);
}

}  // namespace rtc::congestion
