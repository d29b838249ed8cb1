// Readers of the transport parameters in a remote description, and the two candidate-line writers
// shared by every section builder. All are pure functions on values the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {

// is_data_channel_section(): media name exactly "application" and exactly one format,
// "webrtc-datachannel".
bool is_data_channel_section(const MediaDescription& section);

// get_data_channel_section() is the first data-channel section, or nullptr.
const MediaDescription* get_data_channel_section(const SessionDescription& description);

// get_sctp_port() reads "sctp-port", else the port of the older "sctpmap"; only for a data-channel
// section. Unreadable values count as absent.
std::optional<std::uint16_t> get_sctp_port(const MediaDescription& section);

// get_max_message_size() reads "max-message-size" of a data-channel section.
std::optional<std::uint32_t> get_max_message_size(const MediaDescription& section);

// get_peer_direction() is the first of the four direction attributes, else Unspecified.
Direction get_peer_direction(const MediaDescription& section);

// get_by_mid() is the first section whose first "mid" attribute has exactly `mid` as its value.
const MediaDescription* get_by_mid(std::string_view mid, const SessionDescription* description);

// have_ice_lite() is true when a session-level attribute key, trimmed, is "ice-lite".
bool have_ice_lite(const SessionDescription& description);

// has_trickle_ice_option() is true when the first "ice-options" at session level, or else the first of
// some media section, lists the token "trickle".
bool has_trickle_ice_option(const SessionDescription& description);

struct FingerprintValue {
  std::string value;      // "AB:CD:..."
  std::string algorithm;  // "sha-256"
};

// extract_fingerprint() reads the one fingerprint of a description (session level and the first of
// each section must agree byte for byte). Errors: "set_remote_description called with no
// fingerprint", "... with an invalid fingerprint", "... with multiple conflicting fingerprint".
base::Result<FingerprintValue> extract_fingerprint(const SessionDescription& description);

struct IceDetails {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;  // candidate attribute values of the active sections, in order
};

// Called for each candidate value of an active section, in order; an error ends the reading with it.
using CandidateVisitor = std::function<base::Status(std::string_view candidate)>;

// extract_ice_details() reads the remote ICE user fragment, password and candidates. Inactive sections
// only lend their credentials as fallbacks. Errors: "set_remote_description called with no ice-ufrag",
// "... with no ice-pwd", "... with multiple conflicting ice-ufrag values", "... with multiple
// conflicting ice-pwd values", or the visitor's error.
base::Result<IceDetails> extract_ice_details(const SessionDescription& description,
                                             const CandidateVisitor& visit_candidate = {});

// first_setup_role() is the role of the first "setup" attribute of any media section.
std::optional<ConnectionRole> first_setup_role(const SessionDescription& description);

// rtp_extensions_from_media_description() maps each extmap URI to its id; a later line with the same URI
// wins. A malformed extmap line is an error.
base::Result<std::map<std::string, std::uint16_t>> rtp_extensions_from_media_description(
    const MediaDescription& section);

// add_candidate_to_media_description() appends "candidate:<text>" unless some attribute of the section
// already has exactly `candidate_text` as its value.
void add_candidate_to_media_description(MediaDescription& section, std::string_view candidate_text);

// add_end_of_candidates() appends the property "end-of-candidates" unless the section has it.
void add_end_of_candidates(MediaDescription& section);

}  // namespace rtc::sdp
