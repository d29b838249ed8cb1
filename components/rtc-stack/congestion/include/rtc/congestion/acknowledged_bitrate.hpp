// The rate at which the receiver confirms packets arriving, over a sliding window of arrival time
// (kWindowUs unless another is given).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace rtc::congestion {

class AcknowledgedBitrate {
 public:
  static constexpr std::int64_t kWindowUs = 250'000;
  static constexpr std::int64_t kMinSpanUs = 100'000;

  explicit AcknowledgedBitrate(std::int64_t window_us = kWindowUs) : window_us_(window_us) {}

  void add(std::int64_t arrival_us, std::size_t size);
  // bitrate() is the rate over the window, once at least kMinSpanUs of arrivals are known.
  std::optional<double> bitrate() const;

 private:
  std::deque<std::pair<std::int64_t, std::size_t>> arrivals_;  // (arrival, bytes) in arrival order
  std::size_t bytes_ = 0;
  std::int64_t window_us_;
};

}  // namespace rtc::congestion
