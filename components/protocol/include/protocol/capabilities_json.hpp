// Capabilities in JSON, as the "capabilities" member of the register and connect_request signaling
// bodies carries them: "encoders", "monitors", "max_bitrate_kbps" and "features" (a bare number).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "protocol/capabilities.hpp"

namespace protocol {

// Cannot fail. Encoder kinds and codecs are spelled "Hardware", "Software" and "H264"; no member is
// ever null or left out.
nlohmann::json capabilities_to_json(const Capabilities& capabilities);

// Reads a parsed value. Every field is required; undeclared members are ignored; the first broken rule
// fails the whole value with an invalid-input error ("missing field `features`", "unknown variant
// `hardware`, expected `Hardware` or `Software`", "invalid type: floating point `60.0`, expected u32").
base::Result<Capabilities> capabilities_from_json(const nlohmann::json& value);

}  // namespace protocol
