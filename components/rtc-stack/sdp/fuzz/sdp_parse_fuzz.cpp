// Parses arbitrary text as SDP; whatever parses must write back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/readers.hpp"
#include "rtc/sdp/session_description.hpp"

// Rejected input ends the run early; an accepted description must survive the round trip before
// the attribute readers run on it, their results dropped because only a crash matters there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rtc::sdp::parse(text);
  if (!parsed.ok()) return 0;
  auto again = rtc::sdp::parse(parsed->marshal());
  // Values are compared, not text, since LF line ends come back as CRLF.
  if (!again.ok() || !(*again == *parsed)) std::abort();
  (void)rtc::sdp::extract_fingerprint(*parsed);
  (void)rtc::sdp::extract_ice_details(*parsed);
  (void)rtc::sdp::has_trickle_ice_option(*parsed);
  for (const auto& m : parsed->media) {
    (void)rtc::sdp::get_sctp_port(m);
    (void)rtc::sdp::rtp_extensions_from_media_description(m);
    for (const auto& a : m.attributes) {
      // A property such as "a=rid" has no value, so the dereferences below would be undefined.
      if (!a.value) continue;
      if (a.key == "rid") (void)rtc::sdp::parse_rid_line(*a.value);
      if (a.key == "simulcast") (void)rtc::sdp::parse_simulcast(*a.value);
      if (a.key == "ssrc") (void)rtc::sdp::parse_ssrc(*a.value);
      if (a.key == "ssrc-group") (void)rtc::sdp::parse_ssrc_group(*a.value);
      if (a.key == "rtpmap") (void)rtc::sdp::parse_rtpmap(*a.value);
    }
    for (const auto& f : m.media_name.formats) {
      // A format such as "webrtc-datachannel" is no number and is skipped; the bound of 127 keeps
      // the cast lossless.
      if (auto pt = rtc::sdp::parse_unsigned(f, 127)) (void)rtc::sdp::codec_for_payload_type(m, static_cast<uint8_t>(*pt));
    }
  }
  return 0;
}
