/*
 * Withholds a whole text as soon as one of five literal SDP markers occurs in it, and otherwise
 * returns a copy of it.
 */
#include "base/redact.hpp"

#include <array>

namespace base {

bool contains_sdp_material(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"a=ice-pwd", "a=ice-ufrag", "a=fingerprint", "o=-",
                                                               "ice-pwd:"};
  for (auto marker : kMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string redact_sdp_text(std::string_view text) {
  // Nothing around the marker survives either; matching is case-sensitive.
  return contains_sdp_material(text) ? std::string(kRedactedSdp) : std::string(text);
}

}  // namespace base
