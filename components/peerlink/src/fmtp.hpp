// Format parameters (the value of an SDP fmtp attribute) parsed into a typed set, their
// offer/answer compatibility (RFC 6184 section 8.2.2 for H.264), and the helpers that pair primary
// codecs with their repair codecs. Pure computation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peerlink/codec.hpp"

namespace peerlink {

class Fmtp {
 public:
  enum class Kind : std::uint8_t { H264, Generic };

  Kind as_type() const { return kind_; }
  // mime_type(): "video/h264" for an H.264 set, else the media type exactly as parsed.
  const std::string& mime_type() const { return mime_type_; }
  // is_compatible(): H.264 needs equal packetization-mode values and matching profile-level-ids;
  // generic sets need equal media types (ignoring case) and, for every key both hold, values equal
  // ignoring case. Never compatible across kinds.
  bool is_compatible(const Fmtp& other) const;
  // parameter(): the value of a key (pass lower-case keys).
  std::optional<std::string> parameter(std::string_view key) const;
  // is_equal(): same kind, byte-equal media types for generic sets, the same keys and values.
  bool is_equal(const Fmtp& other) const;
  // debug_text(): "H264Fmtp { parameters: {...} }" or "GenericFmtp { mime_type: ..., parameters: {...} }".
  std::string debug_text() const;
  const std::map<std::string, std::string>& parameters() const { return parameters_; }

 private:
  friend Fmtp parse_fmtp(std::string_view mime_type, std::string_view line);
  Kind kind_ = Kind::Generic;
  std::string mime_type_;
  std::map<std::string, std::string> parameters_;  // lower-case keys, values as written
};

// parse_fmtp() splits at ";", trims each piece, splits it at its first "=" (key lower-cased, the
// rest the value) and keeps every piece, empty ones included; a repeated key keeps its last value.
// A media type equal to "video/h264" ignoring case gives an H.264 set. Never fails.
Fmtp parse_fmtp(std::string_view mime_type, std::string_view line);

// profile_level_ids_match(): both hexadecimal texts of even length with at least two bytes, whose
// profile_idc and constraint bytes agree (the level byte is not compared).
bool profile_level_ids_match(std::string_view a, std::string_view b);

// equals_ignoring_case(): ASCII texts compare after ASCII folding; other texts after mapping each
// character to lower case (Latin, Greek and Cyrillic letters; other characters compare as they are;
// text that is not valid UTF-8 compares byte for byte).
bool equals_ignoring_case(std::string_view a, std::string_view b);

// is_valid_utf8(): the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// apt_payload_type(): the first ";"-separated piece that starts with "apt=" and reads as 0..255
// (optional "+"); nothing when none does.
std::optional<std::uint8_t> apt_payload_type(std::string_view fmtp_line);
// rtx_payload_type_for(): the payload type of the first codec whose apt names `primary`.
std::optional<std::uint8_t> rtx_payload_type_for(std::uint8_t primary, const std::vector<RTCRtpCodecParameters>& codecs);
// fec_payload_type(): the first codec whose lower-case media type contains "video/flexfec".
std::optional<std::uint8_t> fec_payload_type(const std::vector<RTCRtpCodecParameters>& codecs);
// is_repair_codec(): subtype "rtx", "red", "ulpfec", or one that starts with "flexfec" (any case).
bool is_repair_codec(const RTCRtpCodecParameters& codec);
// feedback_intersection(): the entries of `first`, in its order, that `second` also holds.
std::vector<RTCRtcpFeedback> feedback_intersection(const std::vector<RTCRtcpFeedback>& first,
                                                   const std::vector<RTCRtcpFeedback>& second);

// to_lower_ascii() / to_upper_ascii(): ASCII case mapping of a text.
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// parse_u8_decimal(): a decimal number 0..255 with an optional leading "+", or the standard parse
// error text ("cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type").
struct ParseIntResult {
  std::optional<std::uint64_t> value;
  std::string error;
};
ParseIntResult parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace peerlink
