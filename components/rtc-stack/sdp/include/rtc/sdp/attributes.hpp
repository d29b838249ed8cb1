// Typed readers and writers for the WebRTC attribute values of an SDP description: directions, setup
// roles, extmap (RFC 8285), rtpmap / fmtp / rtcp-fb and the codec of a payload type, rid (RFC 8851),
// simulcast (RFC 8853), ssrc and ssrc-group (RFC 5576), msid (RFC 8830), group (RFC 5888) and
// fingerprint (RFC 8122). Each reader takes the attribute's value (the text after "key:").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {

enum class Direction : std::uint8_t { Unspecified = 0, SendRecv = 1, SendOnly = 2, RecvOnly = 3, Inactive = 4 };

// to_string() gives "Unspecified", "sendrecv", "sendonly", "recvonly" or "inactive".
const char* to_string(Direction direction);
// direction_from_text() reads one of the four direction words; anything else is Unspecified.
Direction direction_from_text(std::string_view text);

// The value of the setup attribute (RFC 4145).
enum class ConnectionRole : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, Actpass = 3, Holdconn = 4 };

// to_string() gives "Unspecified", "active", "passive", "actpass" or "holdconn".
const char* to_string(ConnectionRole role);
ConnectionRole connection_role_from_text(std::string_view text);

// a=extmap:<id>[/<direction>] <uri> [<attributes>]
struct ExtMap {
  std::uint16_t id = 0;
  Direction direction = Direction::Unspecified;
  std::string uri;
  std::string attributes;  // extension attributes as written, empty when none

  std::string value() const;  // the attribute value, for writing
  bool operator==(const ExtMap&) const = default;
};
base::Result<ExtMap> parse_extmap(std::string_view value);

// validate_uri() accepts an absolute URI ("scheme:rest", RFC 3986 scheme syntax); the error reads
// "url parse: <reason>".
base::Status validate_uri(std::string_view uri);

// a=rtpmap:<pt> <name>/<clock rate>[/<encoding parameters>]
struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding_name;
  std::uint32_t clock_rate = 0;
  std::string encoding_parameters;  // channels for audio; empty when absent
  bool operator==(const RtpMap&) const = default;
};
base::Result<RtpMap> parse_rtpmap(std::string_view value);

// The codec of one payload type, gathered from a section's rtpmap, fmtp and rtcp-fb lines.
struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;  // as written, e.g. "H264"
  std::uint32_t clock_rate = 0;
  std::string encoding_parameters;
  std::string fmtp;                         // empty when there is no fmtp line
  std::vector<std::string> rtcp_feedback;   // "nack", "nack pli", "transport-cc", ...
  bool operator==(const Codec&) const = default;
};

// codec_for_payload_type() fails when the section has no rtpmap line for the payload type.
base::Result<Codec> codec_for_payload_type(const MediaDescription& section, std::uint8_t payload_type);

// a=rid:<id> <send|recv> [<restrictions>]
struct Rid {
  std::string id;
  Direction direction = Direction::Unspecified;  // SendOnly for "send", RecvOnly for "recv"
  std::string restrictions;
  bool operator==(const Rid&) const = default;
};
base::Result<Rid> parse_rid_line(std::string_view value);

// a=simulcast:<send|recv> <list> [<send|recv> <list>]; lists are ';'-separated streams, each a
// ','-separated list of alternatives, a leading '~' marking a paused rid.
struct SimulcastEntry {
  std::string rid;
  bool paused = false;
  bool operator==(const SimulcastEntry&) const = default;
};
struct Simulcast {
  std::vector<std::vector<SimulcastEntry>> send;
  std::vector<std::vector<SimulcastEntry>> recv;
  bool operator==(const Simulcast&) const = default;
};
base::Result<Simulcast> parse_simulcast(std::string_view value);

// a=ssrc:<ssrc> <attribute>[:<value>]
struct SsrcLine {
  std::uint32_t ssrc = 0;
  std::string attribute;
  std::optional<std::string> value;
  bool operator==(const SsrcLine&) const = default;
};
base::Result<SsrcLine> parse_ssrc(std::string_view value);

// a=ssrc-group:<semantics> <ssrc> ...
struct SsrcGroup {
  std::string semantics;
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};
base::Result<SsrcGroup> parse_ssrc_group(std::string_view value);

// a=msid:<stream id> [<track id>]
struct Msid {
  std::string stream_id;
  std::string track_id;
  bool operator==(const Msid&) const = default;
};
base::Result<Msid> parse_msid(std::string_view value);

// a=group:<semantics> <mid> ...
struct Group {
  std::string semantics;
  std::vector<std::string> mids;
  bool operator==(const Group&) const = default;
};
base::Result<Group> parse_group(std::string_view value);

// split_single_spaces() splits at every single space: "a  b" gives "a", "", "b".
std::vector<std::string_view> split_single_spaces(std::string_view text);

// parse_unsigned() reads a decimal number with an optional leading "+" that fits `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace rtc::sdp
