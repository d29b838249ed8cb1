// The quality presets' stream parameters and names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/control_message.hpp"

namespace engine {

using protocol::QualityPreset;

// The parameters of one preset, in the order peers and pipelines use them.
struct QualityParams {
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 6000;
  std::uint32_t width_px = 1920;
  std::uint32_t height_px = 1080;
  bool operator==(const QualityParams&) const = default;
};

// quality_params(): auto and balanced 1920x1080@60 6000 kbps, low 1280x720@30 2000 kbps, high
// 2560x1440@60 12000 kbps. The size is the largest the host's picture may be: the host's screen is
// scaled down into it, keeping its shape, and never enlarged (fit_picture()).
QualityParams quality_params(QualityPreset preset);

// preset_name() is "auto", "low", "balanced" or "high".
std::string preset_name(QualityPreset preset);

// preset_from_name() reads "auto", "low" and "high"; any other name is balanced.
QualityPreset preset_from_name(std::string_view name);

}  // namespace engine
