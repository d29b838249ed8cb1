/*
 * Parses SDP format parameters and uses them to compare codecs and to pair primary codecs with
 * their repair codecs. parse_fmtp builds an Fmtp with lower-case keys;
 * codec_parameters_fuzzy_search builds one per codec and relies on is_compatible, falling back to
 * the media type alone. Text is compared through equals_ignoring_case, which decodes UTF-8 only
 * when a side is not ASCII. The apt helpers scan the raw line directly and do not build an Fmtp.
 */
#include "fmtp.hpp"

#include <algorithm>

namespace peerlink {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // less than 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes UTF-8 into code points; false for malformed input.
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < text.size();) {
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte adds six more. Bytes 0xC3 0x89 give 3, then (3 << 6) | 9 = 0xC9.
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
      length = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      length = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      length = 4;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // fails instead of reading past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return true;
}

// Maps one code point to exactly one other, so a text keeps its length in code points;
// equals_ignoring_case relies on this.
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the letters but has no case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;          // Latin-1 capitals
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    // Latin Extended-A pairs: capitals at even code points up to U+0137, odd ones from U+0139.
    if ((c < 0x138 && c % 2 == 0) || (c > 0x138 && c < 0x149 && c % 2 == 1) || (c > 0x149 && c % 2 == 0)) {
      return c + 1;
    }
  }
  // The lower-case form of this letter lies back in Latin-1, so neither offset rule above fits it.
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic capitals
  // These capitals lie 80 below their small letters, not 32: U+0401 maps to U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::vector<char32_t> ignored;
  return decode_utf8(text, ignored);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
  std::vector<char32_t> ca;
  std::vector<char32_t> cb;
  // If either side is malformed, both are compared as raw bytes, so no case folding takes place.
  if (!decode_utf8(a, ca) || !decode_utf8(b, cb)) return a == b;
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (lower_code_point(ca[i]) != lower_code_point(cb[i])) return false;
  }
  return true;
}

// On success `error` is empty; on failure `value` is empty. A lone "+" is reported as an empty
// string, because the sign is removed first.
ParseIntResult parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    // Once the limit is passed the value stops growing, but the scan goes on, so a bad digit takes
    // precedence over size: with max 255, "256" is too large while "256x" is an invalid digit.
    if (!overflow) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > max) overflow = true;
    }
  }
  if (overflow) return {std::nullopt, "number too large to fit in target type"};
  return {value, {}};
}

Fmtp parse_fmtp(std::string_view mime_type, std::string_view line) {
  Fmtp fmtp;
  std::string_view rest = line;
  while (true) {
    const auto end = rest.find(';');
    // On the last piece `end` is npos, and substr then takes all that remains. The loop body runs
    // at least once, so an empty line yields one entry with an empty key.
    std::string_view piece = trim(rest.substr(0, end));
    const auto eq = piece.find('=');
    std::string key = to_lower_ascii(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    fmtp.parameters_[std::move(key)] = std::move(value);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The H.264 media type is stored in one fixed spelling, which lets is_equal skip comparing it.
  if (to_upper_ascii(mime_type) == "VIDEO/H264") {
    fmtp.kind_ = Fmtp::Kind::H264;
    fmtp.mime_type_ = "video/h264";
  } else {
    fmtp.kind_ = Fmtp::Kind::Generic;
    fmtp.mime_type_ = std::string(mime_type);
  }
  return fmtp;
}

bool profile_level_ids_match(std::string_view a, std::string_view b) {
  // Accepts only whole hexadecimal text of two or more bytes, checking every character first so
  // that digit() cannot return -1 in the sums below. "42e01f" and "42e034" both decode to 0x42,
  // 0xE0 and therefore match.
  auto decode = [](std::string_view text, std::uint8_t out[2]) {
    if (text.size() % 2 != 0 || text.size() < 4) return false;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (char c : text) {
      if (digit(c) < 0) return false;
    }
    out[0] = static_cast<std::uint8_t>(digit(text[0]) * 16 + digit(text[1]));
    out[1] = static_cast<std::uint8_t>(digit(text[2]) * 16 + digit(text[3]));
    return true;
  };
  std::uint8_t x[2];
  std::uint8_t y[2];
  if (!decode(a, x) || !decode(b, y)) return false;
  return x[0] == y[0] && x[1] == y[1];
}

bool Fmtp::is_compatible(const Fmtp& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::H264) {
    auto mode = parameter("packetization-mode");
    auto other_mode = other.parameter("packetization-mode");
    // A missing packetization-mode on either side counts as a mismatch; no default value is
    // assumed.
    if (!mode || !other_mode || *mode != *other_mode) return false;
    auto level = parameter("profile-level-id");
    auto other_level = other.parameter("profile-level-id");
    return level && other_level && profile_level_ids_match(*level, *other_level);
  }
  if (to_lower_ascii(mime_type_) != to_lower_ascii(other.mime_type_)) return false;
  // A key held by one side only is no conflict: "minptime=10" is compatible with
  // "minptime=10;useinbandfec=1", but not with "minptime=20".
  for (const auto& [key, value] : parameters_) {
    auto it = other.parameters_.find(key);
    if (it != other.parameters_.end() && !equals_ignoring_case(value, it->second)) return false;
  }
  for (const auto& [key, value] : other.parameters_) {
    auto it = parameters_.find(key);
    if (it != parameters_.end() && !equals_ignoring_case(value, it->second)) return false;
  }
  return true;
}

std::optional<std::string> Fmtp::parameter(std::string_view key) const {
  auto it = parameters_.find(std::string(key));
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

bool Fmtp::is_equal(const Fmtp& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ == Kind::Generic && mime_type_ != other.mime_type_) return false;
  return parameters_ == other.parameters_;
}

// Parameters appear in the map's key order, not in the order of the original line, and quotes
// inside values are not escaped.
std::string Fmtp::debug_text() const {
  std::string params;
  for (const auto& [key, value] : parameters_) {
    if (!params.empty()) params += ", ";
    params += "\"" + key + "\": \"" + value + "\"";
  }
  if (kind_ == Kind::H264) return "H264Fmtp { parameters: {" + params + "} }";
  return "GenericFmtp { mime_type: \"" + mime_type_ + "\", parameters: {" + params + "} }";
}

// Two full passes, so a compatible codec late in the list beats an earlier one that shares only
// the media type. The codec returned comes from `haystack`, not from `needle`; with quality None
// it is a default-constructed one that callers should not use.
CodecMatch codec_parameters_fuzzy_search(const RTCRtpCodecParameters& needle,
                                         const std::vector<RTCRtpCodecParameters>& haystack) {
  const Fmtp wanted = parse_fmtp(needle.mime_type, needle.sdp_fmtp_line);
  for (const auto& codec : haystack) {
    if (wanted.is_compatible(parse_fmtp(codec.mime_type, codec.sdp_fmtp_line))) return {codec, MatchQuality::Exact};
  }
  const std::string upper = to_upper_ascii(needle.mime_type);
  for (const auto& codec : haystack) {
    if (to_upper_ascii(codec.mime_type) == upper) return {codec, MatchQuality::Partial};
  }
  return {RTCRtpCodecParameters{}, MatchQuality::None};
}

std::optional<std::uint8_t> apt_payload_type(std::string_view fmtp_line) {
  std::string_view rest = fmtp_line;
  while (true) {
    const auto end = rest.find(';');
    std::string_view piece = trim(rest.substr(0, end));
    // Unlike parse_fmtp, this needs "apt" in lower case and takes the first usable value:
    // "apt=300;apt=96" gives 96, since 300 is out of range and the scan moves on.
    if (piece.substr(0, 4) == "apt=") {
      auto parsed = parse_unsigned_decimal(trim(piece.substr(4)), 255);
      if (parsed.value) return static_cast<std::uint8_t>(*parsed.value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::uint8_t> rtx_payload_type_for(std::uint8_t primary, const std::vector<RTCRtpCodecParameters>& codecs) {
  for (const auto& codec : codecs) {
    // A codec without a usable apt yields an empty optional, which never equals `primary`, not
    // even 0.
    if (apt_payload_type(codec.sdp_fmtp_line) == primary) return codec.payload_type;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> fec_payload_type(const std::vector<RTCRtpCodecParameters>& codecs) {
  for (const auto& codec : codecs) {
    if (to_lower_ascii(codec.mime_type).find("video/flexfec") != std::string::npos) return codec.payload_type;
  }
  return std::nullopt;
}

bool is_repair_codec(const RTCRtpCodecParameters& codec) {
  std::string subtype = to_lower_ascii(codec.mime_type);
  // Text without a slash is tested whole, so a bare "rtx" also counts as a repair codec.
  if (auto slash = subtype.find('/'); slash != std::string::npos) subtype = subtype.substr(slash + 1);
  // rfind with position 0 tests only the start, so "flexfec-03" matches.
  return subtype == "rtx" || subtype == "red" || subtype == "ulpfec" || subtype.rfind("flexfec", 0) == 0;
}

std::vector<RTCRtcpFeedback> feedback_intersection(const std::vector<RTCRtcpFeedback>& first,
                                                   const std::vector<RTCRtcpFeedback>& second) {
  std::vector<RTCRtcpFeedback> out;
  for (const auto& f : first) {
    // An entry repeated in `first` is kept each time when `second` holds it.
    if (std::find(second.begin(), second.end(), f) != second.end()) out.push_back(f);
  }
  return out;
}

}  // namespace peerlink
