// Capabilities in JSON: "encoders", "monitors", "max_bitrate_kbps" and "features" (a bare number).
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "protocol/capabilities.hpp"

namespace protocol {

// Cannot fail. Encoder kinds and codecs are spelled "Hardware", "Software", "H264".
nlohmann::json capabilities_to_json(const Capabilities& capabilities);

// Every field is required; undeclared members are ignored; the first broken rule fails the whole value.
base::Result<Capabilities> capabilities_from_json(const nlohmann::json& value);

}  // namespace protocol
