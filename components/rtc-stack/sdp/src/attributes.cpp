/*
 * Turns the text values of single SDP attributes into typed records, and writes an extmap record
 * back as text. The parsers are independent of one another and share no state: each cuts its value
 * at spaces, slashes, colons or commas, reads numbers through parse_unsigned(), and returns either
 * a filled record or an invalid-input error. codec_for_payload_type() works a level higher,
 * joining the rtpmap, fmtp and rtcp-fb attributes of one media section into one codec. Helpers
 * that return string views point into the caller's text, so that text must outlive them.
 */
#include "rtc/sdp/attributes.hpp"

#include <cctype>

namespace rtc::sdp {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7f can have.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Finds the first attribute "key" whose value starts with "<pt> " (or equals "<pt>").
std::vector<std::string_view> values_for_payload_type(const MediaDescription& section, std::string_view key,
                                                      std::string_view pt) {
  // Every match is collected, in attribute order, with the payload type and its space cut off. For
  // "96" the value "96 nack pli" yields "nack pli". The views point into the section's own
  // strings.
  std::vector<std::string_view> out;
  for (const auto& a : section.attributes) {
    if (a.key != key || !a.value) continue;
    std::string_view v = *a.value;
    auto space = v.find(' ');
    // With no space in the value, find() gives npos and substr() takes the whole value, so a bare
    // "96" still matches payload type 96.
    std::string_view head = v.substr(0, space);
    // Only rtcp-fb has a wildcard: "* nack" applies to whichever payload type is asked for.
    if (head == pt || (key == "rtcp-fb" && head == "*")) {
      out.push_back(space == std::string_view::npos ? std::string_view() : v.substr(space + 1));
    }
  }
  return out;
}

}  // namespace

// Each space is a separator on its own, so n spaces give n + 1 parts and doubled, leading or
// trailing spaces show up as empty parts. "a  b" gives "a", "" and "b", and empty text gives one
// empty part. The result is therefore never empty, and callers detect malformed spacing by testing
// parts for emptiness.
std::vector<std::string_view> split_single_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = text.find(' ', pos);
    if (next == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// Reads decimal digits up to and including max, and gives no value for empty text, other
// characters or a larger number. One leading '+' is accepted, so callers that must refuse it have
// to check for it themselves. max must be at least 9, since max - digit is unsigned and would wrap
// for a smaller limit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, so value can't overflow. With max 127 and value 12,
    // digit 7 gives (127 - 7) / 10 = 12 and passes as 127, while digit 8 gives 119 / 10 = 11 and
    // is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const char* to_string(Direction direction) {
  switch (direction) {
    case Direction::Unspecified: return "Unspecified";
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "Unspecified";
}

// The match is exact and case-sensitive. Unspecified doubles as the answer for unknown text, which
// parse_extmap() and get_peer_direction() rely on to tell a direction from anything else.
Direction direction_from_text(std::string_view text) {
  if (text == "sendrecv") return Direction::SendRecv;
  if (text == "sendonly") return Direction::SendOnly;
  if (text == "recvonly") return Direction::RecvOnly;
  if (text == "inactive") return Direction::Inactive;
  return Direction::Unspecified;
}

const char* to_string(ConnectionRole role) {
  switch (role) {
    case ConnectionRole::Unspecified: return "Unspecified";
    case ConnectionRole::Active: return "active";
    case ConnectionRole::Passive: return "passive";
    case ConnectionRole::Actpass: return "actpass";
    case ConnectionRole::Holdconn: return "holdconn";
  }
  return "Unspecified";
}

// As with directions, text that matches no role exactly comes back as Unspecified rather than as
// an error.
ConnectionRole connection_role_from_text(std::string_view text) {
  if (text == "active") return ConnectionRole::Active;
  if (text == "passive") return ConnectionRole::Passive;
  if (text == "actpass") return ConnectionRole::Actpass;
  if (text == "holdconn") return ConnectionRole::Holdconn;
  return ConnectionRole::Unspecified;
}

// Checks only that the text is an absolute URI in outline: a scheme that starts with a letter, a
// colon, and no blanks or control characters. What follows the colon is not examined further, so
// "urn:x" passes and "x/y" fails for want of a scheme.
base::Status validate_uri(std::string_view uri) {
  if (uri.empty()) return base::invalid_input("url parse: empty host");
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::invalid_input("url parse: relative URL without a base");
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return base::invalid_input("url parse: relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return base::invalid_input("url parse: relative URL without a base");
    }
  }
  for (char c : uri) {
    // Refuses everything up to and including the space, and DEL. The cast keeps bytes from 0x80
    // upwards out of this range where char is signed, so UTF-8 text passes.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::invalid_input("url parse: invalid character in URL");
  }
  return {};
}

// Builds the form that parse_extmap() reads, for example "3/sendonly urn:x". An unspecified
// direction is left out together with its slash, because the parser refuses a direction it doesn't
// know.
std::string ExtMap::value() const {
  std::string out = std::to_string(id);
  if (direction != Direction::Unspecified) out += std::string("/") + to_string(direction);
  out += " " + uri;
  if (!attributes.empty()) out += " " + attributes;
  return out;
}

// The value has the shape id[/direction] URI [attributes]. "3/recvonly urn:x a b" gives id 3,
// RecvOnly, the URI "urn:x" and the attributes "a b".
base::Result<ExtMap> parse_extmap(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return base::invalid_input("sdp: extmap without a URI");
  std::string_view head = value.substr(0, space);
  std::string_view rest = value.substr(space + 1);
  ExtMap out;
  auto slash = head.find('/');
  std::string_view id_text = head.substr(0, slash);
  // The limit of 65535 makes the later cast to 16 bits lossless; the narrower id ranges are tested
  // next.
  auto id = parse_unsigned(id_text, 65535);
  // RFC 8285 section 5: ids 1-14 (one-byte form) and 1-255 (two-byte form); 4096-4351 are the
  // RFC 5285 range for extensions negotiated per direction.
  if (!id || *id == 0 || (*id > 255 && (*id < 4096 || *id > 4351))) return base::invalid_input("sdp: extmap id out of range");
  out.id = static_cast<std::uint16_t>(*id);
  if (slash != std::string_view::npos) {
    // A slash promises a direction, so an empty or unknown word after it is an error and not the
    // same as leaving the direction out.
    out.direction = direction_from_text(head.substr(slash + 1));
    if (out.direction == Direction::Unspecified) return base::invalid_input("sdp: extmap with an unknown direction");
  }
  auto uri_end = rest.find(' ');
  out.uri = std::string(rest.substr(0, uri_end));
  if (uri_end != std::string_view::npos) out.attributes = std::string(rest.substr(uri_end + 1));
  // A second space after the id makes the URI empty, and this check is what turns that into an
  // error.
  ORV_TRY(validate_uri(out.uri));
  return out;
}

// "111 opus/48000/2" gives payload type 111, name "opus", clock rate 48000 and encoding parameters
// "2". The name and the clock rate are required, while the part after the second slash is optional
// and kept as text.
base::Result<RtpMap> parse_rtpmap(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return base::invalid_input("sdp: rtpmap without an encoding");
  auto pt = parse_unsigned(value.substr(0, space), 127);
  if (!pt) return base::invalid_input("sdp: rtpmap payload type out of range");
  std::string_view encoding = value.substr(space + 1);
  auto slash = encoding.find('/');
  if (slash == std::string_view::npos || slash == 0) return base::invalid_input("sdp: rtpmap without a clock rate");
  RtpMap out;
  out.payload_type = static_cast<std::uint8_t>(*pt);
  out.encoding_name = std::string(encoding.substr(0, slash));
  std::string_view rate_and_params = encoding.substr(slash + 1);
  auto slash2 = rate_and_params.find('/');
  // Without a second slash slash2 is npos, so the whole remainder is read as the clock rate.
  auto rate = parse_unsigned(rate_and_params.substr(0, slash2), UINT32_MAX);
  if (!rate) return base::invalid_input("sdp: rtpmap clock rate is not a number");
  out.clock_rate = static_cast<std::uint32_t>(*rate);
  if (slash2 != std::string_view::npos) out.encoding_parameters = std::string(rate_and_params.substr(slash2 + 1));
  return out;
}

// Fails with not-found when the section has no rtpmap for the payload type, and with invalid-input
// when the rtpmap is malformed. A missing fmtp or rtcp-fb is no error.
base::Result<Codec> codec_for_payload_type(const MediaDescription& section, std::uint8_t payload_type) {
  const std::string pt = std::to_string(payload_type);
  auto rtpmaps = values_for_payload_type(section, "rtpmap", pt);
  if (rtpmaps.empty()) return base::not_found("sdp: payload type " + pt + " has no rtpmap");
  // The lookup has cut off the payload type, so it is put back in front to give parse_rtpmap() the
  // full form it expects. If there are several rtpmaps for the type, the first one counts.
  ORV_ASSIGN_OR_RETURN(RtpMap map, parse_rtpmap(pt + " " + std::string(rtpmaps.front())));
  Codec codec;
  codec.payload_type = payload_type;
  codec.name = std::move(map.encoding_name);
  codec.clock_rate = map.clock_rate;
  codec.encoding_parameters = std::move(map.encoding_parameters);
  auto fmtps = values_for_payload_type(section, "fmtp", pt);
  if (!fmtps.empty()) codec.fmtp = std::string(fmtps.front());
  // Unlike rtpmap and fmtp, where the first match is used, all feedback lines are kept, wildcard
  // ones included, in the order of the section.
  for (auto fb : values_for_payload_type(section, "rtcp-fb", pt)) codec.rtcp_feedback.emplace_back(fb);
  return codec;
}

base::Result<Rid> parse_rid_line(std::string_view value) {
  auto parts = split_single_spaces(value);
  if (parts.size() < 2 || parts[0].empty()) return base::invalid_input("sdp: rid needs an id and a direction");
  Rid out;
  out.id = std::string(parts[0]);
  // The direction is compared without regard to case here, whereas parse_simulcast() accepts lower
  // case only.
  std::string dir = lower(parts[1]);
  if (dir == "send") {
    out.direction = Direction::SendOnly;
  } else if (dir == "recv") {
    out.direction = Direction::RecvOnly;
  } else {
    return base::invalid_input("sdp: rid direction must be send or recv");
  }
  // Joins the remaining parts with single spaces again. As the split gave an empty part for each
  // extra space, this restores the original text after the direction exactly.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) out.restrictions += " ";
    out.restrictions += parts[i];
  }
  return out;
}

namespace {

// One stream of a simulcast list: its alternative rids separated by ',', each paused with a '~'.
base::Result<std::vector<SimulcastEntry>> read_alternatives(std::string_view stream) {
  std::vector<SimulcastEntry> alternatives;
  std::size_t pos = 0;
  // The <= gives a pass for the empty piece after a trailing comma, and for an empty stream, so
  // that both reach the empty-rid error. "1,~2" gives rid 1 and a paused rid 2.
  while (pos <= stream.size()) {
    std::size_t comma = stream.find(',', pos);
    if (comma == std::string_view::npos) comma = stream.size();
    std::string_view rid = stream.substr(pos, comma - pos);
    SimulcastEntry entry;
    if (!rid.empty() && rid.front() == '~') {
      entry.paused = true;
      rid.remove_prefix(1);
    }
    if (rid.empty()) return base::invalid_input("sdp: simulcast with an empty rid");
    entry.rid = std::string(rid);
    alternatives.push_back(std::move(entry));
    pos = comma + 1;
  }
  return alternatives;
}

// A list of streams separated by ';'.
base::Status read_streams(std::string_view streams, std::vector<std::vector<SimulcastEntry>>& list) {
  std::size_t pos = 0;
  // Works like the loop over alternatives: "1;2,3" adds two streams, the second with two
  // alternatives, and a trailing ';' yields an empty stream, which read_alternatives() refuses.
  // Streams added before a failure stay in the list, so the caller must drop it on error.
  while (pos <= streams.size()) {
    std::size_t semi = streams.find(';', pos);
    if (semi == std::string_view::npos) semi = streams.size();
    ORV_ASSIGN_OR_RETURN(auto alternatives, read_alternatives(streams.substr(pos, semi - pos)));
    list.push_back(std::move(alternatives));
    pos = semi + 1;
  }
  return {};
}

}  // namespace

base::Result<Simulcast> parse_simulcast(std::string_view value) {
  Simulcast out;
  auto parts = split_single_spaces(value);
  // Guarantees that parts[i + 1] exists in the loop. An empty value splits into one part and is
  // refused here too.
  if (parts.size() % 2 != 0) return base::invalid_input("sdp: simulcast needs direction and list pairs");
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    if (parts[i] == "send") {
      // A repeated direction appends to the same list instead of replacing it.
      ORV_TRY(read_streams(parts[i + 1], out.send));
    } else if (parts[i] == "recv") {
      ORV_TRY(read_streams(parts[i + 1], out.recv));
    } else {
      return base::invalid_input("sdp: simulcast direction must be send or recv");
    }
  }
  return out;
}

base::Result<SsrcLine> parse_ssrc(std::string_view value) {
  auto space = value.find(' ');
  auto ssrc = parse_unsigned(value.substr(0, space), UINT32_MAX);
  // parse_unsigned() tolerates a leading '+', which is not wanted in an SSRC, so it is refused
  // separately.
  if (!ssrc || (!value.empty() && value.front() == '+')) return base::invalid_input("sdp: ssrc is not a 32-bit number");
  SsrcLine out;
  out.ssrc = static_cast<std::uint32_t>(*ssrc);
  if (space == std::string_view::npos || space + 1 >= value.size()) return base::invalid_input("sdp: ssrc without an attribute");
  std::string_view attr = value.substr(space + 1);
  // Only the first colon separates, so later ones stay in the value. "1234 msid:a:b" gives
  // attribute "msid" and value "a:b".
  auto colon = attr.find(':');
  out.attribute = std::string(attr.substr(0, colon));
  if (colon != std::string_view::npos) out.value = std::string(attr.substr(colon + 1));
  return out;
}

base::Result<SsrcGroup> parse_ssrc_group(std::string_view value) {
  auto parts = split_single_spaces(value);
  if (parts.size() < 2 || parts[0].empty()) return base::invalid_input("sdp: ssrc-group needs semantics and ssrcs");
  SsrcGroup out;
  out.semantics = std::string(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto ssrc = parse_unsigned(parts[i], UINT32_MAX);
    // An empty part has already failed in parse_unsigned(), so front() is reached only for text
    // with at least one character.
    if (!ssrc || parts[i].front() == '+') return base::invalid_input("sdp: ssrc-group member is not a 32-bit number");
    out.ssrcs.push_back(static_cast<std::uint32_t>(*ssrc));
  }
  return out;
}

// Accepts a stream id alone or a stream id and a track id separated by one space; a third part is
// an error.
base::Result<Msid> parse_msid(std::string_view value) {
  auto parts = split_single_spaces(value);
  if (parts.empty() || parts.size() > 2 || parts[0].empty()) return base::invalid_input("sdp: msid needs a stream id");
  Msid out;
  out.stream_id = std::string(parts[0]);
  if (parts.size() == 2) out.track_id = std::string(parts[1]);
  return out;
}

// Semantics with no mids after them are accepted and give an empty list, but a doubled or trailing
// space is refused as an empty mid.
base::Result<Group> parse_group(std::string_view value) {
  auto parts = split_single_spaces(value);
  if (parts.empty() || parts[0].empty()) return base::invalid_input("sdp: group needs semantics");
  Group out;
  out.semantics = std::string(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) return base::invalid_input("sdp: group with an empty mid");
    out.mids.emplace_back(parts[i]);
  }
  return out;
}

}  // namespace rtc::sdp
