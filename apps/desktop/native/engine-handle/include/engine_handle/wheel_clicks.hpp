// Wheel clicks and wheel-delta units, for the tools that scroll by clicks (the assistant's and the
// MCP server's scroll).
#pragma once

#include <cstdint>

namespace engine {

// One wheel click (notch) in wheel-delta units: the host injects one notch per this many units.
inline constexpr std::int32_t kWheelDeltaPerClick = 120;

// wheel_delta_of_clicks() turns wheel clicks into wheel-delta units, saturated to the signed 32-bit
// range, for the tools that take clicks (the assistant's and the MCP server's scroll).
constexpr std::int32_t wheel_delta_of_clicks(std::int64_t clicks) {
  constexpr std::int64_t kMax = 2147483647;
  constexpr std::int64_t kMin = -kMax - 1;
  const std::int64_t limit = kMax / kWheelDeltaPerClick;
  if (clicks > limit) return static_cast<std::int32_t>(kMax);
  if (clicks < -limit) return static_cast<std::int32_t>(kMin);
  return static_cast<std::int32_t>(clicks * kWheelDeltaPerClick);
}

}  // namespace engine
