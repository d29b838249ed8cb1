// Redaction of secrets and SDP material before text is logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text printed in place of a token, key or other secret.
inline constexpr std::string_view kRedacted = "<redacted>";

// The text that replaces an error text carrying SDP material.
inline constexpr std::string_view kRedactedSdp = "<redacted: error text contained SDP material>";

// contains_sdp_material() is true when `text` holds any of "a=ice-pwd", "a=ice-ufrag",
// "a=fingerprint", "o=-" or "ice-pwd:" (case-sensitive).
bool contains_sdp_material(std::string_view text);

// redact_sdp_text() returns kRedactedSdp when the text contains SDP material, else the text unchanged.
std::string redact_sdp_text(std::string_view text);

}  // namespace base
