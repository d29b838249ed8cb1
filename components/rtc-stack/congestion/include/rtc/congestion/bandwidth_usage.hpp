// The delay detector's verdict on the path: queues steady, growing or draining.
#pragma once

#include <string>

namespace rtc::congestion {

enum class BandwidthUsage { Normal, Overusing, Underusing };

inline std::string to_string(BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::Normal: return "normal";
    case BandwidthUsage::Overusing: return "overusing";
    case BandwidthUsage::Underusing: return "underusing";
  }
  return "unknown(" + std::to_string(static_cast<int>(usage)) + ")";
}

}  // namespace rtc::congestion
