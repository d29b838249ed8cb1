/*
 * Answers questions about an already parsed session description, such as its data channel, ICE
 * credentials, fingerprint, setup role and header extensions, and appends candidate lines to a
 * media section. Most functions only walk the attributes of the session or its media sections and
 * hand the values to the parsers for single attributes. Absent items come back as null or an empty
 * optional where they are optional, and as an error where a remote description can't be used
 * without them. Returned section pointers point into the description passed in, so they last only
 * as long as its media list is unchanged.
 */
#include "rtc/sdp/readers.hpp"

namespace rtc::sdp {

namespace {

constexpr std::string_view kRemote = "set_remote_description called with ";

std::string_view trim(std::string_view text) {
  const char* ws = " \t\r\n";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(ws);
  return text.substr(begin, end - begin + 1);
}

// Splits the option list at spaces and tabs and looks for the whole word, so "trickle" is found in
// "ice2 trickle" but "trickle2" doesn't count.
bool lists_trickle(const Attributes& attributes) {
  auto options = attribute_value(attributes, "ice-options");
  if (!options) return false;
  std::string_view rest = *options;
  while (!rest.empty()) {
    auto begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    auto end = rest.find_first_of(" \t");
    if (rest.substr(0, end) == "trickle") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

// Credential of one kind (ufrag or pwd) while reading the sections: the agreed current value and the
// fallback taken from inactive sections.
struct Credential {
  // Set by the session level or by the first section that is not inactive; every later such
  // section must agree with it.
  std::optional<std::string> current;
  // Taken from the first inactive section that has a value, and used only if current is never set.
  std::optional<std::string> fallback;

  // Inactive sections can't cause a conflict: with "a" in an active section and "b" in an inactive
  // one the result is "a". Two active sections with "a" and "b" give the conflict error.
  base::Status take(std::optional<std::string_view> seen, bool inactive, std::string_view conflict_error) {
    if (!seen) return {};
    if (inactive) {
      if (!fallback) fallback = std::string(*seen);
      return {};
    }
    if (current && *current != *seen) return base::invalid_input(std::string(conflict_error));
    if (!current) current = std::string(*seen);
    return {};
  }
  std::optional<std::string> result() const { return current ? current : fallback; }
};

// The candidate values of one section, in order, each shown to the visitor first.
base::Status take_candidates(const MediaDescription& section, const CandidateVisitor& visit_candidate,
                             std::vector<std::string>& candidates) {
  for (const auto& a : section.attributes) {
    if (a.key != "candidate" || !a.value) continue;
    // The visitor is optional. When it returns an error the walk stops, and the candidate it
    // refused is not added.
    if (visit_candidate) ORV_TRY(visit_candidate(*a.value));
    candidates.push_back(*a.value);
  }
  return {};
}

}  // namespace

// All three conditions must hold, so an application section that lists a second format is not
// taken as a data channel.
bool is_data_channel_section(const MediaDescription& section) {
  return section.media_name.media == "application" && section.media_name.formats.size() == 1 &&
         section.media_name.formats[0] == "webrtc-datachannel";
}

const MediaDescription* get_data_channel_section(const SessionDescription& description) {
  for (const auto& m : description.media) {
    if (is_data_channel_section(m)) return &m;
  }
  return nullptr;
}

std::optional<std::uint16_t> get_sctp_port(const MediaDescription& section) {
  if (!is_data_channel_section(section)) return std::nullopt;
  std::optional<std::uint64_t> port;
  // An sctp-port attribute takes precedence over sctpmap. If it is there but unreadable, the
  // result is no port, and sctpmap is not consulted.
  if (const Attribute* a = section.attribute("sctp-port")) {
    if (!a->value) return std::nullopt;
    port = parse_unsigned(*a->value, 65535);
  } else if (const Attribute* m = section.attribute("sctpmap")) {
    if (!m->value) return std::nullopt;
    std::string_view v = *m->value;
    // The port is the first word of sctpmap: "5000 webrtc-datachannel 1024" gives 5000.
    port = parse_unsigned(v.substr(0, v.find(' ')), 65535);
  }
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// A size that doesn't fit in 32 bits gives no value; it is not clamped. A size of 0 is passed on
// as 0, so callers can tell it from a missing attribute.
std::optional<std::uint32_t> get_max_message_size(const MediaDescription& section) {
  if (!is_data_channel_section(section)) return std::nullopt;
  const Attribute* a = section.attribute("max-message-size");
  if (a == nullptr || !a->value) return std::nullopt;
  auto size = parse_unsigned(*a->value, UINT32_MAX);
  if (!size) return std::nullopt;
  return static_cast<std::uint32_t>(*size);
}

// The direction is the attribute's name, not its value, so the keys are tried in order and the
// first one that names a direction decides.
Direction get_peer_direction(const MediaDescription& section) {
  for (const auto& a : section.attributes) {
    Direction d = direction_from_text(a.key);
    if (d != Direction::Unspecified) return d;
  }
  return Direction::Unspecified;
}

// Accepts a null description and answers null, so callers needn't test for it first.
const MediaDescription* get_by_mid(std::string_view mid, const SessionDescription* description) {
  if (description == nullptr) return nullptr;
  for (const auto& m : description->media) {
    const Attribute* a = m.attribute("mid");
    if (a != nullptr && a->value && *a->value == mid) return &m;
  }
  return nullptr;
}

bool have_ice_lite(const SessionDescription& description) {
  for (const auto& a : description.attributes) {
    // The parser keeps blanks around an attribute name, so the key is trimmed before the
    // comparison. Only session-level attributes are looked at.
    if (trim(a.key) == "ice-lite") return true;
  }
  return false;
}

// One mention is enough, at session level or in a single media section.
bool has_trickle_ice_option(const SessionDescription& description) {
  if (lists_trickle(description.attributes)) return true;
  for (const auto& m : description.media) {
    if (lists_trickle(m.attributes)) return true;
  }
  return false;
}

// A fingerprint may stand at session level, in media sections or both, but all those found must be
// the same text. The comparison is byte for byte, so the same digest in different letter case
// counts as a conflict.
base::Result<FingerprintValue> extract_fingerprint(const SessionDescription& description) {
  std::vector<std::string_view> found;
  if (auto v = description.value("fingerprint")) found.push_back(*v);
  for (const auto& m : description.media) {
    if (auto v = m.value("fingerprint")) found.push_back(*v);
  }
  if (found.empty()) return base::invalid_input(std::string(kRemote) + "no fingerprint");
  for (auto f : found) {
    if (f != found.front()) return base::invalid_input(std::string(kRemote) + "multiple conflicting fingerprint");
  }
  auto parts = split_single_spaces(found.front());
  if (parts.size() != 2) return base::invalid_input(std::string(kRemote) + "an invalid fingerprint");
  // The text is the hash name, a space and the digest, as in "sha-256 AB:CD", while the record
  // takes the digest first.
  return FingerprintValue{std::string(parts[1]), std::string(parts[0])};
}

base::Result<IceDetails> extract_ice_details(const SessionDescription& description,
                                             const CandidateVisitor& visit_candidate) {
  const std::string ufrag_conflict = std::string(kRemote) + "multiple conflicting ice-ufrag values";
  const std::string pwd_conflict = std::string(kRemote) + "multiple conflicting ice-pwd values";
  Credential ufrag;
  Credential pwd;
  // Session-level credentials seed the current values, so a value in an active section that
  // differs from them is a conflict too.
  if (auto v = description.value("ice-ufrag")) ufrag.current = std::string(*v);
  if (auto v = description.value("ice-pwd")) pwd.current = std::string(*v);
  IceDetails details;
  for (const auto& m : description.media) {
    const bool inactive = m.has("inactive");
    // ufrag and pwd are tracked separately, so they may come from different sections.
    ORV_TRY(ufrag.take(m.value("ice-ufrag"), inactive, ufrag_conflict));
    ORV_TRY(pwd.take(m.value("ice-pwd"), inactive, pwd_conflict));
    // Candidates of inactive sections are neither shown to the visitor nor returned. The visitor
    // runs before the credentials are known to be complete, so it may have seen candidates even if
    // the call fails afterwards.
    if (!inactive) ORV_TRY(take_candidates(m, visit_candidate, details.candidates));
  }
  auto u = ufrag.result();
  if (!u) return base::invalid_input(std::string(kRemote) + "no ice-ufrag");
  auto p = pwd.result();
  if (!p) return base::invalid_input(std::string(kRemote) + "no ice-pwd");
  details.ufrag = std::move(*u);
  details.pwd = std::move(*p);
  return details;
}

std::optional<ConnectionRole> first_setup_role(const SessionDescription& description) {
  for (const auto& m : description.media) {
    // The first section with a setup attribute decides, even if its value is unknown, which gives
    // Unspecified. No value at all means that no section has the attribute.
    if (const Attribute* a = m.attribute("setup")) return connection_role_from_text(a->value.value_or(""));
  }
  return std::nullopt;
}

base::Result<std::map<std::string, std::uint16_t>> rtp_extensions_from_media_description(
    const MediaDescription& section) {
  std::map<std::string, std::uint16_t> out;
  for (const auto& a : section.attributes) {
    if (a.key != "extmap") continue;
    // An extmap without a value becomes empty text, which parse_extmap() refuses, and one bad
    // extmap fails the whole call.
    ORV_ASSIGN_OR_RETURN(ExtMap ext, parse_extmap(a.value.value_or("")));
    // If a URI occurs twice, the id of the later line wins.
    if (!ext.uri.empty()) out[ext.uri] = ext.id;
  }
  return out;
}

void add_candidate_to_media_description(MediaDescription& section, std::string_view candidate_text) {
  for (const auto& a : section.attributes) {
    // Makes the call repeatable: text that the section already carries as a value is not added
    // again.
    if (a.value && *a.value == candidate_text) return;
  }
  section.attributes.push_back(Attribute::with_value("candidate", std::string(candidate_text)));
}

void add_end_of_candidates(MediaDescription& section) {
  // The marker is added at most once, however often this is called.
  if (!section.has("end-of-candidates")) section.attributes.push_back(Attribute::property("end-of-candidates"));
}

}  // namespace rtc::sdp
