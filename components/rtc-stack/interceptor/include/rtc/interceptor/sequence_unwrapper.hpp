// Extends 16-bit RTP sequence numbers to a monotonic 64-bit count across wrap-around.
#pragma once

#include <cstdint>
#include <optional>

namespace rtc::interceptor {

class SequenceUnwrapper {
 public:
  // unwrap() maps a sequence number to the 64-bit value nearest the highest one seen so far; the
  // first number maps to itself, so the result's low 32 bits are RFC 3550's extended sequence number.
  std::int64_t unwrap(std::uint16_t seq) {
    if (!highest_) {
      highest_ = seq;
      return seq;
    }
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*highest_)));
    const std::int64_t value = *highest_ + diff;
    if (value > *highest_) highest_ = value;
    return value;
  }
  std::optional<std::int64_t> highest() const { return highest_; }

 private:
  std::optional<std::int64_t> highest_;
};

}  // namespace rtc::interceptor
