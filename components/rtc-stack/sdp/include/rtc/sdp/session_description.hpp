// The SDP session description value (RFC 8866) with its reader and writer.
//
// parse() turns SDP text into a SessionDescription that keeps every line it understood, attributes
// in their original order as (key, optional value); marshal() writes it back with CRLF line ends, so
// a well-formed description round-trips byte for byte. Parse errors name the line number and the line
// type only, never a line's content, since SDP carries ICE passwords and fingerprints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rtc::sdp {

// An a= line: "a=mid:0" has key "mid" and value "0"; "a=sendrecv" has key "sendrecv" and no value.
struct Attribute {
  std::string key;
  std::optional<std::string> value;

  static Attribute property(std::string key) { return {std::move(key), std::nullopt}; }
  static Attribute with_value(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
  bool operator==(const Attribute&) const = default;
};

using Attributes = std::vector<Attribute>;

// find_attribute() returns the first attribute with `key`, or nullptr.
const Attribute* find_attribute(const Attributes& attributes, std::string_view key);

// attribute_value() returns the value of the first attribute with `key` when that attribute has a
// value; nothing when it is missing or is a property.
std::optional<std::string_view> attribute_value(const Attributes& attributes, std::string_view key);

// has_attribute() is true when any attribute has exactly `key`.
bool has_attribute(const Attributes& attributes, std::string_view key);

struct Origin {  // o=
  std::string username = "-";
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string unicast_address = "0.0.0.0";
  bool operator==(const Origin&) const = default;
};

struct ConnectionInfo {  // c=
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";  // with any "/ttl/count" suffix as written
  bool operator==(const ConnectionInfo&) const = default;
};

struct Bandwidth {  // b=<type>:<value>
  std::string type;
  std::uint64_t value = 0;
  bool operator==(const Bandwidth&) const = default;
};

struct TimeDescription {  // t= with its r= lines
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  std::vector<std::string> repeats;
  bool operator==(const TimeDescription&) const = default;
};

struct MediaName {  // m=<media> <port>[/<count>] <proto> <fmt> ...
  std::string media;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_count;
  std::vector<std::string> protos;   // "UDP/TLS/RTP/SAVPF" split at "/"
  std::vector<std::string> formats;
  bool operator==(const MediaName&) const = default;
};

struct MediaDescription {
  MediaName media_name;
  std::optional<std::string> title;  // i=
  std::optional<ConnectionInfo> connection;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> encryption_key;  // k=
  Attributes attributes;

  const Attribute* attribute(std::string_view key) const { return find_attribute(attributes, key); }
  std::optional<std::string_view> value(std::string_view key) const { return attribute_value(attributes, key); }
  bool has(std::string_view key) const { return has_attribute(attributes, key); }
  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  int version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<ConnectionInfo> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<TimeDescription> timing;
  std::optional<std::string> time_zones;   // z=
  std::optional<std::string> encryption_key;  // k=
  Attributes attributes;
  std::vector<MediaDescription> media;

  const Attribute* attribute(std::string_view key) const { return find_attribute(attributes, key); }
  std::optional<std::string_view> value(std::string_view key) const { return attribute_value(attributes, key); }
  bool has(std::string_view key) const { return has_attribute(attributes, key); }
  bool operator==(const SessionDescription&) const = default;

  // marshal() writes the description as SDP text, every line ending in CRLF.
  std::string marshal() const;
};

// parse() reads SDP text; lines may end in CRLF or LF. A description needs v=, o=, s= and at least one
// t= line, in the RFC 8866 order.
base::Result<SessionDescription> parse(std::string_view text);

// jsep_session() is a fresh description as RFC 8829 section 5.2.1 writes one: v=0, an origin with
// user "-", the given session id and version, "IN IP4 0.0.0.0", s=- and t=0 0.
SessionDescription jsep_session(std::uint64_t session_id, std::uint64_t session_version);

}  // namespace rtc::sdp
